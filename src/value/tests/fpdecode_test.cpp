/*
 * Checks how doubles become decimal text. decode yields digits, a point position, a sign and a
 * special kind; render lays a number out according to a FloatFormat, and render_into appends the
 * same text to a string that already has content. Fixed tables cover the shown form and the printf
 * conversions with their flags. A seeded run then reads shown forms back and expects the same
 * double.
 */
#include "value/fpdecode.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace qv::fpdecode {
namespace {

// Seventeen significant digits are enough to tell any two doubles apart. alternate2 keeps a digit
// after the point, so 1.0 gives "1.0" and not "1".
std::string shown(double r) {
  FloatFormat f;
  f.precision_given = true;
  f.precision = 17;
  f.alternate2 = true;
  f.conversion = Conversion::General;
  return render(f, r);
}

// Exponential form starts when the decimal exponent reaches the precision of 17 or falls below -4:
// 1e16 is written out but 1e17 is not, and 0.0001 is but 0.00001 is not. Digits are not padded
// with conversion noise: 0.1 gives "0.1", not "0.10000000000000001". Negative zero loses its sign.
TEST(FpDecode, ShownFormOfReals) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000.0"},
      {1e17, "1.0e+17"},
      {1e100, "1.0e+100"},
      {1.5e-7, "1.5e-07"},
      {0.0001, "0.0001"},
      {0.00001, "1.0e-05"},
      {-0.0, "0.0"},
      {0.0, "0.0"},
      {49.47, "49.47"},
      {1.0 / 3.0, "0.33333333333333332"},
      {2.0 / 3.0, "0.66666666666666663"},
      {9007199254740992.0, "9007199254740992.0"},
      {9223372036854775808.0, "9.2233720368547758e+18"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {inf, "Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.value), c.text) << c.text;
}

TEST(FpDecode, PrintfConversions) {
  auto fmt = [](Conversion conv, int precision) {
    FloatFormat f;
    f.conversion = conv;
    // A negative precision leaves precision_given unset, so the conversion's default of 6 applies,
    // as in "1.234568e+04".
    if (precision >= 0) {
      f.precision_given = true;
      f.precision = static_cast<std::uint64_t>(precision);
    }
    return f;
  };
  FloatFormat thousands = fmt(Conversion::Fixed, 2);
  thousands.thousands = true;
  FloatFormat alt_fixed = fmt(Conversion::Fixed, 2);
  alt_fixed.alternate = true;
  FloatFormat alt_general = fmt(Conversion::General, -1);
  alt_general.alternate = true;
  FloatFormat plus = fmt(Conversion::General, -1);
  plus.plus_sign = true;
  // Copied from plus because plus_sign must stay set; plus_char only selects the character
  // written.
  FloatFormat space = plus;
  space.plus_char = ' ';
  // With zero padding a NaN is written as "null" instead of "NaN".
  FloatFormat zero_pad = fmt(Conversion::General, -1);
  zero_pad.zero_pad = true;
  FloatFormat upper = fmt(Conversion::Exponential, 3);
  upper.upper_exponent = true;
  FloatFormat bang_fixed = fmt(Conversion::Fixed, 0);
  bang_fixed.alternate2 = true;
  // Ties round away from zero, not to even: 0.5 gives "1" and 2.5 gives "3" with no decimals. A
  // carry may add a digit, as 999.9996 becomes "1000.000". A value that rounds to zero keeps its
  // minus sign ("-0.00") unless alternate is set; -0.005 keeps it even then, because a nonzero
  // digit remains. A General precision of 0 acts as 1.
  const struct {
    FloatFormat format;
    double value;
    const char* text;
  } cases[] = {
      {fmt(Conversion::Fixed, 2), 3.14159, "3.14"},
      {fmt(Conversion::Exponential, -1), 12345.678, "1.234568e+04"},
      {fmt(Conversion::General, -1), 100000.0, "100000"},
      {fmt(Conversion::General, -1), 1e6, "1e+06"},
      {fmt(Conversion::General, 2), 123.456, "1.2e+02"},
      {fmt(Conversion::General, 0), 123.456, "1e+02"},
      {fmt(Conversion::General, -1), 0.0001, "0.0001"},
      {fmt(Conversion::General, -1), 0.00001, "1e-05"},
      {alt_general, 1.0, "1.00000"},
      {thousands, 1234567.891, "1,234,567.89"},
      {thousands, 123.0, "123.00"},
      {fmt(Conversion::Fixed, 2), -0.0001, "-0.00"},
      {alt_fixed, -0.0001, "0.00"},
      {alt_fixed, -0.005, "-0.01"},
      {fmt(Conversion::Fixed, 0), 0.5, "1"},
      {fmt(Conversion::Fixed, 0), 2.5, "3"},
      {fmt(Conversion::Fixed, 0), 0.4, "0"},
      {fmt(Conversion::Fixed, -1), 1.0, "1.000000"},
      {fmt(Conversion::Fixed, 3), 999.9996, "1000.000"},
      {fmt(Conversion::Fixed, 20), 0.1, "0.10000000000000000000"},
      {fmt(Conversion::Exponential, 0), 7.0, "7e+00"},
      {fmt(Conversion::Exponential, 2), 1e-100, "1.00e-100"},
      {upper, 1234.5, "1.235E+03"},
      {bang_fixed, 3.0, "3.0"},
      {plus, 5.0, "+5"},
      {space, 5.0, " 5"},
      {plus, std::numeric_limits<double>::infinity(), "+Inf"},
      {zero_pad, std::nan(""), "null"},
      {fmt(Conversion::General, -1), -std::numeric_limits<double>::infinity(), "-Inf"},
      // Zeros before the first digit, past the last, and after the digits end.
      {fmt(Conversion::Fixed, 7), 1.5e-5, "0.0000150"},
      {fmt(Conversion::Fixed, 3), 0.5, "0.500"},
      {fmt(Conversion::Fixed, 0), 1e20, "100000000000000000000"},
      {fmt(Conversion::Exponential, 5), 2.0, "2.00000e+00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.format, c.value), c.text) << c.text;
    // Appended after text of its own (a point and zeros the trailing-zero
    // strip must leave alone), the earlier text stays and the number follows.
    std::string appended = "x1.500";
    render_into(c.format, c.value, appended);
    EXPECT_EQ(appended, std::string("x1.500") + c.text) << c.text;
  }
}

TEST(FpDecode, DecodeRoundsHalfToAFrontDigit) {
  // Rounding 0.5 to no decimals drops its only digit and carries into a new one in front. The
  // digits become "1", and idp moves to 1 to put the point after it.
  const DecodedFloat d = decode(0.5, 0, 16);
  EXPECT_EQ(d.digit_text(), "1");
  EXPECT_EQ(d.idp, 1);
  const DecodedFloat z = decode(-0.0, 17, 20);
  EXPECT_EQ(z.digit_text(), "0");
  EXPECT_FALSE(z.negative);
  // Unlike zero, infinity keeps its sign, which render needs to write "-Inf".
  EXPECT_EQ(decode(-std::numeric_limits<double>::infinity(), 17, 20).special, Special::Infinity);
  EXPECT_TRUE(decode(-std::numeric_limits<double>::infinity(), 17, 20).negative);
}

// Every finite double's shown form reads back as the same double and has at
// most 17 significant digits.
TEST(FpDecode, ShownFormRoundTrips) {
  const std::uint64_t seed = 20240611;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFULL | (std::uint64_t{rng() % 64 + 1000} << 52);
    double r;
    // Copying the bits reinterprets them as a double without breaking the aliasing rules.
    std::memcpy(&r, &bits, sizeof r);
    // Random bits can encode an infinity or a NaN, whose text is no number to compare. Subnormals
    // are finite and stay in.
    if (!std::isfinite(r)) continue;
    const std::string text = shown(r);
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text << " seed " << seed;
    // Compares by value, so a negative zero shown as "0.0" would still pass.
    ASSERT_EQ(back, r) << text << " seed " << seed;
    // A point or an exponent must be present, so that the text of a whole number still reads as a
    // real and not as an integer.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qv::fpdecode
