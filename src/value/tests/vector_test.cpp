/*
 * Fixes which texts parse as a JSON-like array of numbers, how those numbers narrow to float, and
 * which bytes a vector encodes to. Parsing yields doubles first; vectors add the rounding to float
 * and refuse an empty array. Tables of accepted and rejected texts mark the edges of the grammar,
 * and each failure prints the text concerned.
 */
#include "value/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace qv {
namespace {

// The span points into the given characters without copying, so they must outlive it; the string
// literals used here do.
ByteSpan span_of(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(VectorJson, AcceptedArrays) {
  struct Case {
    std::string_view text;
    std::vector<double> numbers;
  } cases[] = {
      {"[1, 2.5, -3e2]", {1.0, 2.5, -300.0}},
      {"  [ ]  ", {}},
      {"[]", {}},
      {"[+.5, 1., -Infinity, INF, +inf]", {0.5, 1.0, -kInf, kInf, kInf}},
      {"[1e39]", {1e39}},
      {"[1e400, -1e400, 1e-400, 2E+1, 7e-0]", {kInf, -kInf, 0.0, 20.0, 7.0}},
      {"[0.1]", {0.1}},
      {"[00012.500]", {12.5}},
      // Unicode white space (no-break space, ideographic space, line separator) trims too.
      {"\xC2\xA0[\xE3\x80\x80 4 ,\t5\n]\xE2\x80\xA8", {4.0, 5.0}},
  };
  for (const Case& c : cases) {
    // Results are compared exactly as doubles: 1e39 stays finite here though it exceeds the float
    // range, while 1e400 overflows to infinity and 1e-400 becomes 0.
    const auto got = vector::numbers_from_json(span_of(c.text));
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.numbers) << c.text;
  }
}

// Kept apart from the table because NaN compares unequal to itself, so comparing whole vectors
// would fail.
TEST(VectorJson, NanIsAccepted) {
  const auto got = vector::numbers_from_json(span_of("[nan, -NaN]"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE(std::isnan((*got)[0]));
  EXPECT_TRUE(std::isnan((*got)[1]));
}

TEST(VectorJson, RejectedTexts) {
  // Many are near misses of accepted forms: "1." and ".5" need a digit on one side, so "." alone
  // fails, as does an exponent without digits.
  const std::string_view cases[] = {
      "[1,2,]", "[1,,2]", "[[1]]", "[true]", "1,2", "[0x10]", "['1']", "[\"1\"]", "[null]", "[", "]",
      "", "   ", "[1 2]", "[1e]", "[1e+]", "[.]", "[+]", "[-inf5]", "[infinit]", "[nan(1)]", "[,]",
      "[1]x", "x[1]", "[1.2.3]", "[--1]", "[e5]", "[1,2",
      // Invalid UTF-8 inside an otherwise valid array: a stray continuation,
      // an over-long form, an encoded surrogate, a truncated sequence.
      "[1, 2]\x80", "[\xC0\x80 1]", "[1] \xED\xA0\x80", "[1]\xE2\x82",
      // Non-ASCII digits are not digits.
      "[\xD9\xA1]",
  };
  for (const std::string_view text : cases) {
    EXPECT_FALSE(vector::numbers_from_json(span_of(text)).has_value()) << text;
  }
}

TEST(VectorJson, VectorsRoundToFloatAndNeedOneDimension) {
  // The same text gives an empty list from numbers_from_json; only the vector form demands at
  // least one number.
  EXPECT_FALSE(vector::vector_from_json(span_of("  [ ]  ")).has_value());
  EXPECT_FALSE(vector::vector_from_json(span_of("[1,]")).has_value());

  const auto v = vector::vector_from_json(span_of("[1e39, -1e39, 0.1, 3.4028235677973366e38, 3.4028235e38, 1e-50]"));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 6u);
  EXPECT_EQ((*v)[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*v)[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ((*v)[2], 0.1f);
  // Halfway between the largest float and 2^128: the tie goes to infinity.
  EXPECT_EQ((*v)[3], std::numeric_limits<float>::infinity());
  // This decimal lies below the halfway point, so it rounds down to the largest finite float.
  EXPECT_EQ((*v)[4], std::numeric_limits<float>::max());
  // 1e-50 is far below the smallest subnormal float, about 1.4e-45, and rounds to zero.
  EXPECT_EQ((*v)[5], 0.0f);
}

TEST(VectorBlob, EncodesLittleEndianBinary32) {
  const auto v = vector::vector_from_json(span_of("[1, 2.5, -3e2]"));
  ASSERT_TRUE(v.has_value());
  // Four bytes per number, lowest byte first, with no length prefix: 2.5 is 0x40200000 and is
  // stored as 00 00 20 40.
  EXPECT_EQ(vector::encode(*v), (ByteVec{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0x96, 0xC3}));
  EXPECT_TRUE(vector::encode({}).empty());
}

}  // namespace
}  // namespace qv
