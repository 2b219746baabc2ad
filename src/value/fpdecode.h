#pragma once
// Float decoding (a double to significant decimal digits and a decimal point
// position) and printf-style rendering of %f, %e and %g with SQLite's flags.

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::fpdecode {

// 0 finite, 1 infinity, 2 NaN.
enum class Special : std::uint8_t { Finite = 0, Infinity = 1, NaN = 2 };

// The value is 0.d1d2...dn x 10^idp; digits carry no leading zeros.
struct DecodedFloat {
  char digits[28] = {};
  int n = 0;
  int idp = 0;
  bool negative = false;
  Special special = Special::Finite;

  std::string_view digit_text() const { return std::string_view(digits, static_cast<std::size_t>(n)); }
};

// printf's %f, %e and %g.
enum class Conversion : std::uint8_t { Fixed = 0, Exponential = 1, General = 2 };

struct FloatFormat {
  bool precision_given = false;
  std::uint64_t precision = 0;
  bool plus_sign = false;
  std::uint8_t plus_char = '+';  // '+' or ' '
  bool alternate = false;        // printf '#'
  bool alternate2 = false;       // printf '!'
  bool zero_pad = false;
  bool thousands = false;
  bool upper_exponent = false;
  Conversion conversion = Conversion::Fixed;
};

// i_round > 0 asks for that many significant digits, i_round <= 0 for -i_round
// digits after the point; mx_round (positive) caps the significant digits.
DecodedFloat decode(double r, int i_round, int mx_round);

std::string render(const FloatFormat& format, double r);
// The same text appended to `out`, whose earlier text stays as it was.
void render_into(const FloatFormat& format, double r, std::string& out);

// The double nearest to d x 10^q (correctly rounded); 0 and infinity outside the range.
double scale_decimal(std::uint64_t d, int q);

}  // namespace qv::fpdecode
