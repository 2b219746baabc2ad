/*
 * Checks comparison of values against answers worked out by hand. compare_values is held to a
 * total order in which NULL and NaN have a place. compare_sql takes the same operands but answers
 * Null as soon as either is NULL or NaN. compare_with_affinity may first convert its operands, and
 * it writes the converted values back into them. The small helpers build borrowed values from
 * literals, whose storage outlives the tests.
 */
#include "value/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace qv {
namespace {

using compare::SqlOrdering;

Value text(std::string_view s) { return Value::borrowed_text(s); }
Value blob(std::string_view s) {
  return Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Folds the ordering to -1, 0 or 1, so that expected results can be plain integers computed from
// positions.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// As a double, kMin is exactly -2^63, but kMax would round up to 2^63. Integers near the top
// therefore can't be compared with reals by a plain cast.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Every adjacent pair is strictly increasing, so every pair of the list orders by position.
TEST(CompareValues, AscendingChain) {
  // The numeric neighbours are chosen so that rounding would make them tie. 9007199254740993 is
  // 2^53 + 1 and becomes 2^53 as a double, yet it must sort above the real 2^53. Keep the list
  // strictly increasing: two equal entries would fail, since only an entry against itself is
  // expected to give 0.
  const std::vector<Value> chain = {
      Value::null(),
      Value::real(-kInf),
      Value::real(-9223372036854777856.0),  // below -2^63
      Value::integer(kMin),
      Value::real(-9223372036854774784.0),
      Value::integer(-1),
      Value::real(-0.5),
      Value::integer(0),
      Value::real(0.5),
      Value::integer(1),
      Value::real(1.5),
      Value::real(9007199254740992.0),
      Value::integer(9007199254740993),
      Value::integer(kMax),
      Value::real(9223372036854775808.0),  // 2^63
      Value::real(kInf),
      text(""),
      text("A"),
      text("a"),
      blob(""),
      blob(std::string_view("\x00", 1)),
      blob("\x01"),
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Starts at 0 rather than i, so each pair is compared both ways round and each value with
    // itself.
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(sign(compare::compare_values(chain[i], chain[j], Collation::Binary)), expected)
          << "positions " << i << " and " << j;
    }
  }
}

TEST(CompareValues, EqualAcrossClassesAndEncodings) {
  // Must stay alive as long as the cases do, because the UTF-16 value below borrows these bytes.
  const std::uint8_t utf16le_a[] = {'a', 0};
  const struct {
    Value a;
    Value b;
  } cases[] = {
      {Value::integer(1), Value::real(1.0)},
      {Value::real(0.0), Value::real(-0.0)},
      {Value::integer(0), Value::real(-0.0)},
      {Value::integer(kMin), Value::real(-9223372036854775808.0)},
      {Value::null(), Value::null()},
      {Value::borrowed_text(utf16le_a, TextEncoding::Utf16Le), text("a")},
      // A NaN real orders as NULL, so the order stays total.
      {Value::real(kNan), Value::null()},
      {Value::real(kNan), Value::real(-kNan)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare::compare_values(c.a, c.b, Collation::Binary)), 0);
    EXPECT_EQ(sign(compare::compare_values(c.b, c.a, Collation::Binary)), 0);
  }
  // NaN takes NULL's place below all numbers, so even negative infinity is greater.
  EXPECT_EQ(sign(compare::compare_values(Value::real(kNan), Value::integer(kMin), Collation::Binary)), -1);
  EXPECT_EQ(sign(compare::compare_values(Value::real(kNan), Value::real(-kInf), Collation::Binary)), -1);
}

TEST(CompareValues, CollationAppliesToTextOnly) {
  EXPECT_EQ(sign(compare::compare_values(text("ABC"), text("abc"), Collation::NoCase)), 0);
  EXPECT_EQ(sign(compare::compare_values(text("ABC"), text("abc"), Collation::Binary)), -1);
  // The blobs differ by case (0x41 against 0x61) and stay different under NoCase. In the next
  // check the class decides before any content does: a text is below even an empty blob.
  EXPECT_EQ(sign(compare::compare_values(blob("ABC"), blob("abc"), Collation::NoCase)), -1);
  EXPECT_EQ(sign(compare::compare_values(text("x"), blob(""), Collation::NoCase)), -1);
}

TEST(CompareSql, NullAndNanGiveNull) {
  // compare_values calls two NULLs equal, but here the answer is Null, as for SQL's operators.
  EXPECT_EQ(compare::compare_sql(Value::null(), Value::null(), Collation::Binary), SqlOrdering::Null);
  EXPECT_EQ(compare::compare_sql(Value::integer(1), Value::null(), Collation::Binary), SqlOrdering::Null);
  EXPECT_EQ(compare::compare_sql(Value::real(kNan), Value::integer(1), Collation::Binary), SqlOrdering::Null);
  EXPECT_EQ(compare::compare_sql(Value::integer(1), Value::real(2.0), Collation::Binary), SqlOrdering::Less);
  EXPECT_EQ(compare::compare_sql(Value::integer(2), Value::real(2.0), Collation::Binary), SqlOrdering::Equal);
  EXPECT_EQ(compare::compare_sql(text("b"), Value::integer(7), Collation::Binary), SqlOrdering::Greater);
  // Pins the enumerator's number, so a reordering of the enumeration shows up here.
  EXPECT_EQ(static_cast<int>(SqlOrdering::Null), 3);
}

// A numeric affinity on one side is enough to convert the other side's text. "10" against 11 is
// Less when the right side is Numeric, but Greater when both are Blob, because the text is then
// left alone and any text is above any number. With Text on both sides the integer isn't turned
// into text either: "10" against "9" as texts would be Less.
TEST(CompareWithAffinity, NumericAffinityConvertsBothOperands) {
  const struct {
    Value left;
    Affinity left_affinity;
    Value right;
    Affinity right_affinity;
    SqlOrdering expected;
  } cases[] = {
      {text("10"), Affinity::Text, Value::integer(9), Affinity::Integer, SqlOrdering::Greater},
      {text("10"), Affinity::Text, Value::integer(9), Affinity::Text, SqlOrdering::Greater},  // TEXT above numbers
      {text("10"), Affinity::Blob, Value::integer(11), Affinity::Blob, SqlOrdering::Greater},
      {text("10"), Affinity::Text, Value::integer(11), Affinity::Numeric, SqlOrdering::Less},
      {text(" 2.5 "), Affinity::Blob, Value::real(2.5), Affinity::Real, SqlOrdering::Equal},
      {text("1e3"), Affinity::FlexNum, Value::integer(1000), Affinity::Blob, SqlOrdering::Equal},
      {text("12abc"), Affinity::Text, Value::integer(12), Affinity::Integer, SqlOrdering::Greater},  // stays TEXT
      {blob("5"), Affinity::Blob, Value::integer(5), Affinity::Numeric, SqlOrdering::Greater},  // BLOB unchanged
      {text("x"), Affinity::Numeric, Value::null(), Affinity::Numeric, SqlOrdering::Null},
      {text("1"), Affinity::Numeric, text("01"), Affinity::Text, SqlOrdering::Equal},
  };
  for (const auto& c : cases) {
    // The table is const and the call modifies its operands, so each case runs on its own copies.
    Value left = c.left;
    Value right = c.right;
    EXPECT_EQ(compare::compare_with_affinity(left, c.left_affinity, right, c.right_affinity, Collation::Binary),
              c.expected);
  }
  // The conversion is made in place.
  Value left = text("3.0");
  // Has Blob affinity, yet it is converted too, because the left side is Numeric. The real 4.0 has
  // an exact integer value and ends up as the integer 4, just as "3.0" becomes 3.
  Value right = Value::real(4.0);
  compare::compare_with_affinity(left, Affinity::Numeric, right, Affinity::Blob, Collation::Binary);
  ASSERT_TRUE(left.is_integer());
  EXPECT_EQ(left.as_integer(), 3);
  ASSERT_TRUE(right.is_integer());
  EXPECT_EQ(right.as_integer(), 4);
}

}  // namespace
}  // namespace qv
