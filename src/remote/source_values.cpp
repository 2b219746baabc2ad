#include "remote/source_values.h"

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
  std::string_view trimmed = trim_white_space(decoded);
  if (kind == ColumnKind::Integer) {
    if (auto value = parse_signed_decimal(trimmed)) return Value::integer(*value);
  } else if (auto value = parse_real(trimmed)) {
    return Value::real(*value);
  }
  return text_value(original);
}

}  // namespace

std::string pg_bytea_bytes(std::string_view text) {
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    std::string out;
    out.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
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
        out.push_back(static_cast<char>(value & 0xFF));
        i += 3;
        continue;
      }
    }
    out.push_back('\\');
  }
  return out;
}

Result<Value> pg_value(ColumnKind kind, std::optional<std::string_view> raw) {
  if (!raw) return Value::null();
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
      return Value::integer(trimmed == "t" || trimmed == "true" ? 1 : 0);
    }
    case ColumnKind::Blob:
      return blob_value(pg_bytea_bytes(text));
    case ColumnKind::Text:
    case ColumnKind::Numeric:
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
      ColumnKind rule = kind == ColumnKind::Real ? ColumnKind::Real : ColumnKind::Integer;
      if (utf8::well_formed(*raw)) return number_or_text(rule, *raw, *raw);
      return number_or_text(rule, utf8::repair(*raw), *raw);
    }
    case ColumnKind::Blob:
      return blob_value(*raw);
    case ColumnKind::Text:
    case ColumnKind::Numeric:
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

std::string quote_identifier(std::string_view name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    out.push_back(c);
    if (c == quote) out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

Result<std::uint64_t> count_answer(std::optional<std::string_view> text, std::string_view table) {
  if (text) {
    if (auto value = parse_unsigned_decimal(utf8::repair(*text))) return *value;
  }
  return fail(corrupt_error("count(*) on " + std::string(table) + " did not answer a number"));
}

}  // namespace qv::remote
