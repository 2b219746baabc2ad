#include "value/vector.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "value/encoding.h"

namespace qv::vector {
namespace {

// Unicode's White_Space property.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at position i and its
// length; length 0 when the bytes there are not well formed (over-long forms,
// surrogates and values above U+10FFFF included).
struct Decoded {
  std::uint32_t value;
  std::size_t length;
};

Decoded decode_strict(ByteSpan s, std::size_t i) {
  const encoding::CodePoint cp = *encoding::next_utf8(s, i);
  // The lenient reader gives U+FFFD for anything ill-formed; the character
  // itself is only ever EF BF BD.
  if (cp.value == encoding::kReplacement && !(cp.length == 3 && s[i] == 0xEF)) return {0, 0};
  if (cp.value >= 0xD800 && cp.value <= 0xDFFF) return {0, 0};
  return {cp.value, cp.length};
}

bool is_valid_utf8(ByteSpan s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_strict(s, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

// Trims white space from both ends of well-formed UTF-8.
ByteSpan trim(ByteSpan s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_strict(s, begin);
    if (!is_white_space(d.value)) break;
    begin += d.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (s[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_strict(s, start).value)) break;
    end = start;
  }
  return s.subspan(begin, end - begin);
}

using ascii::equals_folded;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One array element: [+-] (inf | infinity | nan | digits [. digits] | . digits) [e [+-] digits].
std::optional<double> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (equals_folded(text, "inf") || equals_folded(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_folded(text, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  // Validate the syntax and estimate the decimal magnitude, which tells an
  // overflow from an underflow when the nearest double is out of range.
  std::size_t i = 0;
  std::int64_t magnitude = 0;  // decimal exponent of the leading non-zero digit
  bool seen_nonzero = false;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (seen_nonzero) {
      ++magnitude;
    } else if (text[i] != '0') {
      seen_nonzero = true;
    }
    ++digits, ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (!seen_nonzero) {
        --magnitude;
        if (text[i] != '0') seen_nonzero = true;
      }
      ++digits, ++i;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    std::int64_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    magnitude += exponent_negative ? -exponent : exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Nearest binary32, ties to even; beyond the largest finite float, infinity.
float to_float(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: from here on the
  // nearest binary32 is infinity (the tie goes to infinity, whose mantissa is even).
  constexpr double kOverflow = kMax + 0x1p103;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (d > kMax) return std::numeric_limits<float>::max();
  if (d < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

}  // namespace

std::optional<std::vector<double>> numbers_from_json(ByteSpan text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const ByteSpan outer = trim(text);
  if (outer.size() < 2 || outer.front() != '[' || outer.back() != ']') return std::nullopt;
  const ByteSpan inside = trim(outer.subspan(1, outer.size() - 2));
  std::vector<double> numbers;
  if (inside.empty()) return numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = start;
    while (comma < inside.size() && inside[comma] != ',') ++comma;
    const ByteSpan piece = trim(inside.subspan(start, comma - start));
    const auto number =
        parse_number(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (comma == inside.size()) break;
    start = comma + 1;
  }
  return numbers;
}

std::optional<std::vector<float>> vector_from_json(ByteSpan text) {
  auto numbers = numbers_from_json(text);
  if (!numbers || numbers->empty()) return std::nullopt;
  std::vector<float> elements;
  elements.reserve(numbers->size());
  for (const double d : *numbers) elements.push_back(to_float(d));
  return elements;
}

ByteVec encode(std::span<const float> elements) {
  ByteVec out(elements.size() * 4);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    bytes::store_le(out.data() + 4 * i, 4, std::bit_cast<std::uint32_t>(elements[i]));
  }
  return out;
}

}  // namespace qv::vector
