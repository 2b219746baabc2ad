/*
 * Checks the number readers and writers against tables of fixed expected results. The two readers
 * are tested separately because they report differently: atof returns the value of the longest
 * numeric prefix with a description of its form, while atoi64 returns a clamped integer with one
 * code. The UTF-16 test then feeds both from byte sequences, and the rest covers number-to-text
 * output, the test for a double equal to an integer, and character counts. The tests share no
 * state and can run in any order.
 */
#include "value/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::numeric {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A complete number classifies as 1 for plain digits, one more for a point and one more for an
// exponent: "42" is 1, "0.1" is 2, " 1.5e3 " is 3. With a bad tail, "1.5x" gives -1 and "12abc"
// gives 0. An exponent without digits is not enough for -1: "1e" gives 0, while "1.5e" gets -1
// through its point.
TEST(Numeric, AtofFields) {
  const struct {
    std::string_view text;
    double value;
    std::uint64_t digits;
    std::uint8_t kind;
    bool complete;
    bool exponent_valid;
    int classification;
  } cases[] = {
      {" 1.5e3 ", 1500.0, 2, kKindExponent, true, true, 3},
      {"1e", 1.0, 1, kKindExponent, false, false, 0},
      {"1.5e", 1.5, 2, kKindExponent, false, false, -1},
      {".5", 0.5, 1, kKindPoint, true, true, 2},
      {".", 0.0, 0, kKindPoint, false, true, 0},
      {"12abc", 12.0, 2, kKindDigits, false, true, 0},
      {"1.5x", 1.5, 2, kKindPoint, false, true, -1},
      {"1e5x", 1e5, 1, kKindExponent, false, true, -1},
      {"42", 42.0, 2, kKindDigits, true, true, 1},
      {"1e99999", HUGE_VAL, 1, kKindExponent, true, true, 2},
      {"1e-99999", 0.0, 1, kKindExponent, true, true, 2},
      {"", 0.0, 0, kKindNone, false, true, 0},
      {"   ", 0.0, 0, kKindNone, false, true, 0},
      {"abc", 0.0, 0, kKindNone, false, true, 0},
      {std::string_view("12\0abc", 6), 12.0, 2, kKindDigits, true, true, 1},
      {"0.1", 0.1, 2, kKindPoint, true, true, 2},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), 17, kKindExponent, true, true, 3},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min(), 17, kKindExponent, true, true, 3},
  };
  for (const auto& c : cases) {
    const AtofResult r = atof(c.text);
    // Exact equality on purpose: the largest double and the smallest subnormal must come out to
    // the last bit.
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.digits, c.digits) << c.text;
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.complete, c.complete) << c.text;
    EXPECT_EQ(r.exponent_valid, c.exponent_valid) << c.text;
    EXPECT_EQ(r.classification(), c.classification) << c.text;
    // Ties looks_numeric to the same table: it needs a number that is both present and complete,
    // so "." fails although its kind is a point.
    EXPECT_EQ(looks_numeric(utf8_span(c.text), TextEncoding::Utf8), c.kind != kKindNone && c.complete) << c.text;
  }
  // Needs signbit, since -0.0 == 0.0 and a plain comparison would not notice a lost sign.
  EXPECT_TRUE(std::signbit(atof("-0").value));
  // Digits past the significand limit are dropped, not rounded, but keep their place.
  const AtofResult long_digits = atof(std::string(25, '9'));
  // Of the 25 nines 18 are kept and the other 7 count as powers of ten, giving 999999999999999999
  // * 10^7.
  EXPECT_EQ(long_digits.digits, 18u);
  EXPECT_DOUBLE_EQ(long_digits.value, 9.99999999999999999e24);
  EXPECT_TRUE(long_digits.complete);
}

// Out-of-range values clamp to the nearest limit. 2^63 has a code of its own because it fits only
// with a minus sign, and that code wins over trailing text; with the minus sign the value fits, so
// "-9223372036854775808x" reports just the tail.
TEST(Numeric, Atoi64Codes) {
  const struct {
    std::string_view text;
    std::int64_t value;
    std::uint8_t code;
  } cases[] = {
      {" -42 ", -42, kAtoiExact},
      {"42abc", 42, kAtoiTrailing},
      {"", 0, kAtoiNoDigits},
      {"-", 0, kAtoiNoDigits},
      {"9223372036854775807", kMax, kAtoiExact},
      {"9223372036854775808", kMax, kAtoiMinMagnitude},
      {"-9223372036854775808", kMin, kAtoiExact},
      {"-9223372036854775809", kMin, kAtoiOverflow},
      {"99999999999999999999", kMax, kAtoiOverflow},
      {"-99999999999999999999", kMin, kAtoiOverflow},
      {"000000000000000000001", 1, kAtoiExact},
      {"0x10", 0, kAtoiTrailing},
      {"0", 0, kAtoiExact},
      {"+7\t", 7, kAtoiExact},
      {"1.5", 1, kAtoiTrailing},
      {"9223372036854775808 x", kMax, kAtoiMinMagnitude},
      {"-9223372036854775808x", kMin, kAtoiTrailing},
      {std::string_view("12\0", 3), 12, kAtoiTrailing},
  };
  for (const auto& c : cases) EXPECT_EQ(atoi64(c.text), (AtoiResult{c.value, c.code})) << c.text;
}

TEST(Numeric, Utf16Input) {
  auto le = [](std::u16string_view s) {
    ByteVec out;
    for (char16_t u : s) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  };
  auto be = [&](std::u16string_view s) {
    ByteVec out = le(s);
    // Swaps the two bytes of each unit; the bound i + 1 keeps the last access inside the vector.
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
  };
  const ByteVec twelve = le(u"12");
  EXPECT_EQ(atoi64(twelve, TextEncoding::Utf16Le), (AtoiResult{12, kAtoiExact}));
  EXPECT_TRUE(atof(be(u" 1.5 "), TextEncoding::Utf16Be).complete);
  // A unit beyond U+00FF ends the number even when its low byte is a digit.
  const ByteVec wide = le(u"1\u0132");
  EXPECT_EQ(atoi64(wide, TextEncoding::Utf16Le), (AtoiResult{1, kAtoiTrailing}));
  EXPECT_FALSE(atof(wide, TextEncoding::Utf16Le).complete);
  EXPECT_EQ(atof(wide, TextEncoding::Utf16Le).value, 1.0);
  // The text ends at a NUL unit for atof; an odd trailing byte is dropped.
  ByteVec nul = le(std::u16string_view(u"7\0x", 3));
  nul.push_back('9');
  // The readers treat the NUL unit differently: for atof it ends the text, so "7" is complete,
  // while atoi64 counts it as trailing content.
  EXPECT_TRUE(atof(nul, TextEncoding::Utf16Le).complete);
  EXPECT_EQ(atoi64(nul, TextEncoding::Utf16Le).code, kAtoiTrailing);
}

TEST(Numeric, TextOfNumbers) {
  EXPECT_EQ(integer_to_text(0), "0");
  EXPECT_EQ(integer_to_text(-42), "-42");
  // The lowest integer has no positive counterpart in 64 bits, so a writer that negated first
  // would overflow here.
  EXPECT_EQ(integer_to_text(kMin), "-9223372036854775808");
  EXPECT_EQ(real_to_text(1e17), "1.0e+17");
  EXPECT_EQ(real_to_text(-1.5), "-1.5");
}

// The accepted integers run from -2^51 up to but not including 2^51. A zero double is accepted
// whatever the integer is, as 5 with -0.0 shows, so the integer passed in must have come from the
// double itself.
TEST(Numeric, RealSameAsInt) {
  constexpr std::int64_t k51 = std::int64_t{1} << 51;
  EXPECT_FALSE(real_same_as_int(k51, static_cast<double>(k51)));
  EXPECT_TRUE(real_same_as_int(k51 - 1, static_cast<double>(k51 - 1)));
  EXPECT_TRUE(real_same_as_int(-k51, static_cast<double>(-k51)));
  EXPECT_TRUE(real_same_as_int(5, -0.0));
  EXPECT_FALSE(real_same_as_int(3, 3.5));
}

TEST(Numeric, CharacterCount) {
  const ByteVec le = {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00};  // a surrogate pair, then "A"
  EXPECT_EQ(character_count(le, TextEncoding::Utf16Le), 2u);
  // Six bytes but five characters, because the two bytes of the accented letter count once.
  EXPECT_EQ(character_count(utf8_span("h\xC3\xA9llo"), TextEncoding::Utf8), 5u);
}

}  // namespace
}  // namespace qv::numeric
