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
// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);
// The text with A to Z lowered.
std::string ascii_lower(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv::remote
