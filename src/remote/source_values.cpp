/*
 * Turns the texts a PostgreSQL or MySQL server sends into Values chosen by the column's kind.
 * pg_value and mysql_value are the entry points: an absent text becomes NULL, bytes become a blob,
 * and numeric kinds go through shared helpers that keep the text when no number fits. PostgreSQL
 * text is repaired to valid UTF-8 before anything else, while MySQL repairs only the copy that is
 * parsed and stores the original bytes. The remaining functions prepare identifiers, column lists
 * and count answers, and no state is kept between calls.
 */
#include "remote/source_values.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/text_numbers.h"

namespace qv::remote {

namespace {

Result<Value> text_value(std::string_view text) { return Value::owned_text(text); }

Result<Value> blob_value(std::string_view bytes) {
  return Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Integer, Real or the untouched text, by the numeric kinds' shared rule.
Result<Value> number_or_text(ColumnKind kind, std::string_view decoded, std::string_view original) {
  // Only the parser sees the trimmed text, so " 12 " becomes the integer 12 while " 1x " is stored
  // with its blanks.
  std::string_view trimmed = trim_white_space(decoded);
  if (kind == ColumnKind::Integer) {
    if (auto value = parse_signed_decimal(trimmed)) return Value::integer(*value);
  } else if (auto value = parse_real(trimmed)) {
    return Value::real(*value);
  }
  // The original is stored, not the decoded text: for MySQL the two differ when the bytes were not
  // valid UTF-8.
  return text_value(original);
}

// A numeric column's value: the number when it is exact, else the text.
Result<Value> exact_or_text(std::string_view decoded, std::string_view original) {
  if (auto number = exact_number(decoded)) return *number;
  return text_value(original);
}

}  // namespace

// The parsed number is its digits times ten to the exponent, so digits "12" with exponent 2 mean
// 1200. Whole numbers are tried as a 64-bit integer first; what does not fit there falls through
// to the REAL check.
std::optional<Value> exact_number(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  auto decimal = parse_decimal_digits(trimmed);
  if (!decimal) return std::nullopt;
  // No significant digits means zero, whatever the sign or exponent.
  if (decimal->digits.empty()) return Value::integer(0);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // Nineteen digits are the most that cannot wrap the unsigned magnitude: 9999999999999999999 is
  // still below 2^64.
  if (decimal->exponent >= 0 && decimal->digits.size() + static_cast<std::uint64_t>(decimal->exponent) <= 19) {
    std::uint64_t magnitude = 0;
    for (char c : decimal->digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    for (std::int64_t k = 0; k < decimal->exponent; ++k) magnitude *= 10;
    if (magnitude < kLimit) {
      const auto value = static_cast<std::int64_t>(magnitude);
      return Value::integer(decimal->negative ? -value : value);
    }
    // 2^63 fits only as a negative number, and it cannot be made by negating a positive int64, so
    // the limit is returned directly.
    if (decimal->negative && magnitude == kLimit) return Value::integer(std::numeric_limits<std::int64_t>::min());
  }
  // Large whole numbers arrive here too: digits "1" with exponent 20 become a Real, while a number
  // with 20 significant digits yields nothing and the caller keeps its text.
  if (decimal->digits.size() > kRealDigits) return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string copy(trimmed);
  const double value = std::strtod(copy.c_str(), nullptr);
  // Out of range, or below the normal range where a REAL keeps fewer digits.
  if (!std::isfinite(value) || std::fabs(value) < DBL_MIN) return std::nullopt;
  return Value::real(value);
}

// Works on a lower-cased copy: "NUMERIC(10,2)" leaves "10,2)" after the prefix, which is cut at
// the comma and gives 10. A bare "numeric" gives nothing.
std::optional<std::uint64_t> decimal_precision(std::string_view type) {
  const std::string lower = ascii_lower(type);
  std::string_view rest = lower;
  if (rest.starts_with("numeric(")) rest.remove_prefix(8);
  else if (rest.starts_with("decimal(")) rest.remove_prefix(8);
  else return std::nullopt;
  const std::size_t end = rest.find_first_of(",)");
  if (end == std::string_view::npos) return std::nullopt;
  return parse_unsigned_decimal(trim_white_space(rest.substr(0, end)));
}

std::string pg_bytea_bytes(std::string_view text) {
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    std::string out;
    out.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
      // One bad digit drops all that was decoded and returns the input whole, so no half-decoded
      // mixture comes out.
      if (high < 0 || low < 0) return std::string(text);
      out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    if (i + 3 < text.size()) {
      std::string_view digits = text.substr(i + 1, 3);
      std::string_view body = digits;
      if (!body.empty() && body.front() == '+') body.remove_prefix(1);
      bool octal = !body.empty();
      unsigned value = 0;
      for (char c : body) {
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        value = value * 8 + static_cast<unsigned>(c - '0');
      }
      if (digits.size() == 3 && octal) {
        // Three octal digits reach 511, so only the low eight bits are kept: \777 gives 0xFF.
        out.push_back(static_cast<char>(value & 0xFF));
        i += 3;
        continue;
      }
    }
    // A backslash that starts no known escape is kept as itself, and the characters after it are
    // handled by the next rounds.
    out.push_back('\\');
  }
  return out;
}

Result<Value> pg_value(ColumnKind kind, std::optional<std::string_view> raw) {
  if (!raw) return Value::null();
  // Declared outside the if because text may point into it until the function returns.
  std::string repaired;
  std::string_view text = *raw;
  if (!utf8::well_formed(text)) {
    repaired = utf8::repair(text);
    text = repaired;
  }
  switch (kind) {
    case ColumnKind::Integer:
    case ColumnKind::Real:
      return number_or_text(kind, text, text);
    case ColumnKind::Boolean: {
      std::string_view trimmed = trim_white_space(text);
      // Anything but "t" or "true" counts as false.
      return Value::integer(trimmed == "t" || trimmed == "true" ? 1 : 0);
    }
    case ColumnKind::Blob:
      return blob_value(pg_bytea_bytes(text));
    case ColumnKind::Numeric:
      return exact_or_text(text, text);
    case ColumnKind::Text:
      break;
  }
  return text_value(text);
}

Result<Value> mysql_value(ColumnKind kind, std::optional<std::string_view> raw) {
  if (!raw) return Value::null();
  switch (kind) {
    case ColumnKind::Integer:
    case ColumnKind::Boolean:
    case ColumnKind::Real: {
      // Booleans follow the integer rule, so a "2" stays 2 and is not narrowed to 1.
      ColumnKind rule = kind == ColumnKind::Real ? ColumnKind::Real : ColumnKind::Integer;
      if (utf8::well_formed(*raw)) return number_or_text(rule, *raw, *raw);
      // The repaired temporary lives until the call returns, which is long enough for parsing; the
      // fallback stores the raw bytes.
      return number_or_text(rule, utf8::repair(*raw), *raw);
    }
    case ColumnKind::Blob:
      return blob_value(*raw);
    case ColumnKind::Numeric:
      if (utf8::well_formed(*raw)) return exact_or_text(*raw, *raw);
      return exact_or_text(utf8::repair(*raw), *raw);
    case ColumnKind::Text:
      break;
  }
  return text_value(*raw);
}

std::string cell(const std::vector<std::optional<std::string>>& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return {};
  return utf8::repair(*row[index]);
}

std::string quoted_columns(const SourceTable& table, char quote) {
  std::string out;
  for (const auto& column : table.columns) {
    if (!out.empty()) out += ", ";
    out += quote_identifier(column.name, quote);
  }
  return out;
}

std::vector<ColumnKind> column_kinds(const SourceTable& table) {
  std::vector<ColumnKind> kinds;
  for (const auto& column : table.columns) kinds.push_back(column.kind);
  return kinds;
}

// Doubling the quote keeps a name from ending its own quoting: a`b in backticks becomes `a``b`.
std::string quote_identifier(std::string_view name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// A missing answer and an unparsable one fail alike, so neither can pass for a count of 0.
Result<std::uint64_t> count_answer(std::optional<std::string_view> text, std::string_view table) {
  if (text) {
    if (auto value = parse_unsigned_decimal(utf8::repair(*text))) return *value;
  }
  return fail(corrupt_error("count(*) on " + std::string(table) + " did not answer a number"));
}

}  // namespace qv::remote
