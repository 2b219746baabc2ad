#pragma once
// The number forms the remote clients read out of server texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::remote {

// An optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// An optional "+" or "-" and decimal digits that fit a signed 64-bit integer.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// A decimal floating-point number (sign, digits, point, exponent) or inf,
// infinity or nan in any letter case.
std::optional<double> parse_real(std::string_view text);
// A decimal literal (sign, digits with an optional point, an optional
// exponent; no words such as inf or nan) as its significant digits and a
// power of ten: the value is digits x 10^exponent.
struct DecimalDigits {
  bool negative = false;
  std::string digits;  // without leading or trailing zeros; empty for zero
  std::int64_t exponent = 0;
};
std::optional<DecimalDigits> parse_decimal_digits(std::string_view text);
// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);
// The text with A to Z lowered.
std::string ascii_lower(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv::remote
