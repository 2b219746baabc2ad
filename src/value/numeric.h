#pragma once
// Text to number and number to text, by SQLite's rules: a prefix of the text
// is read and the result tells how much of it was a number.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "value/encoding.h"

namespace qv::numeric {

// What numeric::atof found.
struct AtofResult {
  double value = 0.0;
  std::uint64_t digits = 0;   // significant digits taken into the significand
  std::uint8_t kind = 0;      // 0 no digits, 1 digits only, 2 a point, 3 an exponent
  bool complete = false;      // the whole text is a well-formed number (white space around it)
  bool exponent_valid = true; // false when an 'e' had no digits after it
  bool had_point = false;

  // SQLite's text-to-real code: 1 a pure integer, 2 or 3 a real form (whole
  // text), -1 a prefix that looks like a real, 0 not a number.
  int classification() const;
};

inline constexpr std::uint8_t kKindNone = 0;
inline constexpr std::uint8_t kKindDigits = 1;
inline constexpr std::uint8_t kKindPoint = 2;
inline constexpr std::uint8_t kKindExponent = 3;

// Codes of numeric::atoi64.
inline constexpr std::uint8_t kAtoiExact = 0;        // the whole text is an integer that fits
inline constexpr std::uint8_t kAtoiNoDigits = 1;     // no digits at all
inline constexpr std::uint8_t kAtoiTrailing = 2;     // digits followed by other text
inline constexpr std::uint8_t kAtoiOverflow = 3;     // too large, value saturated
inline constexpr std::uint8_t kAtoiMinMagnitude = 4; // 9223372036854775808 without a minus sign

struct AtoiResult {
  std::int64_t value = 0;
  std::uint8_t code = kAtoiNoDigits;
  friend bool operator==(const AtoiResult&, const AtoiResult&) = default;
};

AtofResult atof(ByteSpan text, TextEncoding encoding);
bool looks_numeric(ByteSpan text, TextEncoding encoding);
AtoiResult atoi64(ByteSpan text, TextEncoding encoding);

inline ByteSpan utf8_span(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline AtofResult atof(std::string_view utf8) { return atof(utf8_span(utf8), TextEncoding::Utf8); }
inline AtoiResult atoi64(std::string_view utf8) { return atoi64(utf8_span(utf8), TextEncoding::Utf8); }

// Decimal digits, "-" for negatives.
std::string integer_to_text(std::int64_t value);
// The shown form of a REAL (printf %!.17g): "1.0", "0.1", "1.0e+17", "Inf", "NaN".
std::string real_to_text(double value);
// r is zero, or r has the bits of i as a double with -2^51 <= i < 2^51.
bool real_same_as_int(std::int64_t i, double r);
std::size_t character_count(ByteSpan text, TextEncoding encoding);

}  // namespace qv::numeric
