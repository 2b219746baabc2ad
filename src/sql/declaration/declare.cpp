// PRAGMA value and virtual-table declaration readers.
#include "sql/declaration/declare.h"

#include "sql/parse_error.h"

#include <array>
#include <charconv>
#include <limits>

namespace qv::sql::declare {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Precondition: is_hex_digit(c) holds, since other characters give meaningless numbers. In ASCII
// the lower-case letters come after the upper-case ones, so one comparison with 'a' picks the
// base: 'F' gives 5 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool has_hex_prefix(std::string_view text) { return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Stripping zeros first lets callers judge size by digit count alone: "0000000001" counts as one
// digit, not ten. "000" becomes empty.
std::string_view skip_zeros(std::string_view text) {
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  return text;
}

// The length of a Unicode white-space character at the start of `text`
// (UTF-8), 0 when there is none.
std::size_t unicode_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (is_ascii_space(text[0])) return 1;
  if (text.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() >= 3) {
    const unsigned a = byte(0), b = byte(1), c = byte(2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                        // U+1680
    // The third byte needs only an upper bound because continuation bytes of valid UTF-8 start at
    // 0x80.
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                        // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                        // U+3000
  }
  return 0;
}

// The length of a Unicode white-space character ending `text`, 0 when none.
std::size_t unicode_space_before_end(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    // The match must fill the whole suffix. For "x y" the tail " y" starts with a blank, but that
    // match has length 1, not 2, so it is not a trailing space.
    if (unicode_space_at(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

struct Level {
  std::string_view word;
  std::uint8_t level;
};
// The words must stay lower-case, as equals_ignoring_case folds only its first argument. Levels of
// 2 and up are the ones a boolean reading leaves out.
constexpr std::array<Level, 8> kLevels = {{
    {"on", 1}, {"no", 0}, {"off", 0}, {"false", 0}, {"yes", 1}, {"true", 1}, {"extra", 3}, {"full", 2},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::string real_text(double value) {
  // Fixed notation writes every digit out: the largest double has 309 before the point and the
  // tiniest values need fewer than 330 characters, so 400 hold any result. 1e21 becomes a 1 with
  // 21 zeros, 2.0 becomes "2".
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (result.ec != std::errc()) return {};
  return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::string leading_hex_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_hex_digit(text[n])) ++n;
  return std::string(text.substr(0, n));
}

// An empty result may mean zero or no digits at all, which is why sqlite_int32 tests for a digit
// before calling. "007x" gives "7".
std::string leading_decimal_digits(std::string_view text) {
  text = skip_zeros(text);
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return std::string(text.substr(0, n));
}

std::optional<std::int32_t> sqlite_int32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  // The prefix counts only with a hex digit behind it. "0x", "0xg" and "-0x10" fall through to the
  // decimal branch, which reads the leading 0 and ignores the rest, giving 0.
  if (!negative && has_hex_prefix(text) && text.size() > 2 && is_hex_digit(text[2])) {
    const std::string digits = leading_hex_digits(skip_zeros(text.substr(2)));
    if (digits.size() > 8) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) value = value * 16 + static_cast<std::uint64_t>(hex_value(c));
    if (value >= 0x80000000ULL) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  if (!is_digit(text.front())) return std::nullopt;
  const std::string digits = leading_decimal_digits(text);
  // Ten digits are at most 9999999999, which int64_t holds easily, so the loop cannot overflow and
  // the range test below decides.
  if (digits.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  // Negation comes before the range test so that "-2147483648" passes while "2147483648" gives
  // none.
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t sqlite_atoi(std::string_view text) { return sqlite_int32(text).value_or(0); }

std::pair<std::int64_t, bool> sqlite_integer(std::string_view text) {
  if (has_hex_prefix(text)) {
    const std::string_view rest = skip_zeros(text.substr(2));
    const std::string digits = leading_hex_digits(rest);
    std::uint64_t value = 0;
    for (char c : digits) value = value * 16 + static_cast<std::uint64_t>(hex_value(c));
    const bool exact = digits.size() == rest.size() && digits.size() <= 16;
    return {static_cast<std::int64_t>(value), exact};
  }
  std::size_t at = 0;
  while (at < text.size() && is_ascii_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  if (at >= text.size() || !is_digit(text[at])) return {0, false};
  // 2^63 is the magnitude of the smallest int64_t and one more than the largest, so one limit
  // serves both signs and the positive case needs its own test later.
  constexpr std::uint64_t kLimit = 1ULL << 63;
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
    // Tests magnitude * 10 + digit > kLimit without overflowing. With magnitude
    // 922337203685477580, digit 8 reaches kLimit exactly and is taken, while digit 9 saturates.
    // Once saturated, every further digit lands here again.
    if (magnitude > (kLimit - digit) / 10) {
      magnitude = kLimit;
      saturated = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  bool exact = !saturated;
  // White space after the number keeps it exact: "12 " is exact, "12a" gives 12 but inexact.
  for (; at < text.size(); ++at) exact = exact && is_ascii_space(text[at]);
  std::int64_t value = 0;
  if (negative) {
    value = magnitude >= kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    value = std::numeric_limits<std::int64_t>::max();
    // "9223372036854775808" reaches kLimit without setting `saturated`, so exactness has to be
    // withdrawn here.
    exact = false;
  } else {
    value = static_cast<std::int64_t>(magnitude);
  }
  return {value, exact};
}

std::uint8_t sqlite_safety_level(std::string_view text, bool booleans_only, std::uint8_t fallback) {
  if (!text.empty() && is_digit(text.front())) {
    // Text starting with a digit is taken as a number, whatever `booleans_only` says, and only the
    // low 8 bits stay: "2" gives 2, "256" gives 0. "-1" starts with no digit, matches no word and
    // ends at `fallback`.
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(sqlite_int32(text).value_or(0)) & 0xFF);
  }
  for (const Level& entry : kLevels) {
    if (booleans_only && entry.level >= 2) continue;
    if (equals_ignoring_case(text, entry.word)) return entry.level;
  }
  return fallback;
}

bool sqlite_boolean(std::string_view text, bool fallback) {
  return sqlite_safety_level(text, true, fallback ? 1 : 0) != 0;
}

std::string expression_text(const BoundExpr& expr) {
  if (const auto* integer = std::get_if<BoundExpr::Integer>(&expr.node)) return std::to_string(integer->value);
  if (const auto* real = std::get_if<BoundExpr::Real>(&expr.node)) return real_text(real->value);
  if (const auto* text = std::get_if<BoundExpr::Text>(&expr.node)) return text->bytes;
  if (const auto* unary = std::get_if<BoundExpr::Unary>(&expr.node); unary && unary->operand) {
    if (unary->op == UnaryOp::Negate) return "-" + expression_text(*unary->operand);
    if (unary->op == UnaryOp::Identity) return expression_text(*unary->operand);
  }
  return {};
}

std::string argument_text(const PragmaArgument& argument) {
  if (const auto* name = std::get_if<PragmaArgument::Name>(&argument.value)) return lossy_utf8(name->text);
  if (const auto* expr = std::get_if<PragmaArgument::Expr>(&argument.value)) {
    return lossy_utf8(expression_text(expr->expr));
  }
  return {};
}

bool argument_boolean(const PragmaArgument& argument) {
  return sqlite_safety_level(argument_text(argument), true, 0) != 0;
}

std::int64_t argument_integer(const PragmaArgument& argument) {
  const std::string text = argument_text(argument);
  std::string_view view = text;
  for (std::size_t n; (n = unicode_space_at(view)) != 0;) view.remove_prefix(n);
  for (std::size_t n; (n = unicode_space_before_end(view)) != 0;) view.remove_suffix(n);
  const std::size_t first_digit = !view.empty() && (view.front() == '+' || view.front() == '-') ? 1 : 0;
  // Requires a digit directly after the sign; without this "+-5" would lose its plus below and
  // from_chars would read -5.
  if (view.size() <= first_digit || !is_digit(view[first_digit])) return 0;
  // from_chars takes a minus sign but no plus sign.
  if (view.front() == '+') view.remove_prefix(1);
  std::int64_t value = 0;
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
  // Leftover characters and overflow both give 0: "12x" is not 12, and nothing saturates as it
  // does in sqlite_integer.
  if (result.ec != std::errc() || result.ptr != view.data() + view.size()) return 0;
  return value;
}

// Gives one ColumnInfo per declared column in the same order, so positions carry over.
std::vector<ColumnInfo> declared_columns(const std::vector<DeclaredColumn>& columns) {
  std::vector<ColumnInfo> out;
  out.reserve(columns.size());
  for (const DeclaredColumn& declared : columns) {
    ColumnInfo column;
    column.name = declared.name;
    column.folded = fold_name(declared.name);
    column.declared_type = declared.declared_type;
    column.collation = declared.collation;
    column.affinity = declared.affinity;
    column.hidden = declared.hidden;
    // Not part of any key: an absent position, so that no declared column
    // counts as a PRIMARY KEY column.
    column.primary_key_position = std::nullopt;
    column.generated = false;
    column.stored = true;
    out.push_back(std::move(column));
  }
  return out;
}

}  // namespace qv::sql::declare
