// The PRAGMA value and virtual-table declaration readers.
#include <gtest/gtest.h>

#include <limits>

#include "sql/declaration/declare.h"

namespace qv::sql {
namespace {

using namespace declare;

// Reads the longest numeric prefix: "12abc" is 12, but no leading digit, or a value outside 32
// bits, gives nullopt. Leading zeros don't count towards the length. Hex stops at the positive
// range, so 0x80000000 is refused instead of turning negative. A minus sign rules hex out: "-0x10"
// reads the 0, stops at x and yields 0, whereas "+0x10" is 16.
TEST(Declaration, Int32) {
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"42", 42}, {"0042", 42}, {"12abc", 12}, {"-17", -17}, {"+5", 5},
      {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt},
      {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-2147483649", std::nullopt}, {"00000000000000012", 12}, {"99999999999", std::nullopt},
      {"0x7fffffff", 2147483647}, {"0X10", 16}, {"0x80000000", std::nullopt}, {"0x000000010", 16},
      {"0x123456789", std::nullopt}, {"0x1fz", 31}, {"0xg", 0}, {"0x", 0}, {"-0x10", 0}, {"+0x10", 16},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sqlite_int32(text), want) << text;
  // Same reader, with 0 in place of nullopt.
  EXPECT_EQ(sqlite_atoi("abc"), 0);
  EXPECT_EQ(sqlite_atoi("-9"), -9);
}

// The flag is true only if the whole text, apart from surrounding blanks, is a number that fits.
// Decimal overflow clamps to the nearest limit with false. Hex digits fill the 64 bits directly,
// so sixteen F digits are -1; a seventeenth significant digit keeps the low bits but clears the
// flag. A blank before 0x prevents hex altogether.
TEST(Declaration, Integer) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::string, std::pair<std::int64_t, bool>>> cases = {
      {"42", {42, true}}, {"  42  ", {42, true}}, {"\t-7\n", {-7, true}}, {"12abc", {12, false}},
      {"", {0, false}}, {"-", {0, false}}, {"abc", {0, false}},
      {"9223372036854775807", {kMax, true}}, {"9223372036854775808", {kMax, false}},
      {"-9223372036854775808", {kMin, true}}, {"-9223372036854775809", {kMin, false}},
      {"99999999999999999999999", {kMax, false}},
      {"0xFFFFFFFFFFFFFFFF", {-1, true}}, {"0x10", {16, true}}, {"0x", {0, true}}, {"0x000", {0, true}},
      {"0x00000000000000000001", {1, true}}, {"0x1FFFFFFFFFFFFFFFF", {-1, false}}, {"0x1g", {1, false}},
      {" 0x10", {0, false}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sqlite_integer(text), want) << text;
}

// Words match in any letter case, but a blank before them does not. Numbers are cut to their low 8
// bits: 256 becomes 0 and "257x" becomes 1. One too large for 32 bits counts as 0.
TEST(Declaration, SafetyLevelAndBoolean) {
  struct Case {
    std::string text;
    bool booleans_only;
    std::uint8_t want;
  };
  const std::vector<Case> cases = {
      {"ON", false, 1}, {"Yes", false, 1}, {"TRUE", false, 1}, {"off", false, 0}, {"no", false, 0},
      {"False", false, 0}, {"FULL", false, 2}, {"extra", false, 3}, {"FULL", true, 9}, {"extra", true, 9},
      {"2", true, 2}, {"256", false, 0}, {"257x", false, 1}, {"99999999999", false, 0}, {" on", false, 9},
      {"-1", false, 9}, {"", false, 9}, {"onn", false, 9},
  };
  // The default 9 is no level these texts can produce, so a 9 proves the text was not recognised.
  // With booleans_only set, "full" and "extra" are unrecognised too, while digits such as "2"
  // still pass.
  for (const Case& c : cases) EXPECT_EQ(sqlite_safety_level(c.text, c.booleans_only, 9), c.want) << c.text;
  EXPECT_TRUE(sqlite_boolean("yes", false));
  EXPECT_FALSE(sqlite_boolean("full", false));  // not a boolean word: the default
  EXPECT_TRUE(sqlite_boolean("full", true));
  // A recognised "0" overrides the default of true.
  EXPECT_FALSE(sqlite_boolean("0", true));
}

PragmaArgument expr_argument(BoundExpr expr) { return PragmaArgument{PragmaArgument::Expr{std::move(expr)}}; }
PragmaArgument name_argument(std::string text) { return PragmaArgument{PragmaArgument::Name{std::move(text)}}; }
// Takes the operand by value and moves it into the box, so calls can be nested to build deeper
// trees.
BoundExpr negate(BoundExpr operand) { return BoundExpr::Unary{UnaryOp::Negate, Box<BoundExpr>(std::move(operand))}; }
BoundExpr plus(BoundExpr operand) { return BoundExpr::Unary{UnaryOp::Identity, Box<BoundExpr>(std::move(operand))}; }

// A minus is simply put before the operand's text, so negating twice gives "--7", while a plus
// leaves no trace. Whole reals lose their fraction and are written without an exponent. Null,
// blob, parameter and absent arguments become empty text, and the invalid byte ff becomes U+FFFD.
TEST(Declaration, ArgumentText) {
  const std::vector<std::pair<PragmaArgument, std::string>> cases = {
      {name_argument("wal"), "wal"},
      {name_argument("a\xff"), "a\xef\xbf\xbd"},
      {expr_argument(BoundExpr::Integer{-2000}), "-2000"},
      {expr_argument(BoundExpr::Real{2.5}), "2.5"},
      {expr_argument(BoundExpr::Real{1.0}), "1"},
      {expr_argument(BoundExpr::Real{0.1}), "0.1"},
      {expr_argument(BoundExpr::Real{1e21}), "1000000000000000000000"},
      {expr_argument(BoundExpr::Text{"memory"}), "memory"},
      {expr_argument(negate(BoundExpr::Integer{7})), "-7"},
      {expr_argument(negate(negate(BoundExpr::Integer{7}))), "--7"},
      {expr_argument(plus(BoundExpr::Text{"x"})), "x"},
      {expr_argument(BoundExpr::Null{}), ""},
      {expr_argument(BoundExpr::Blob{"ab"}), ""},
      {expr_argument(BoundExpr::Parameter{1}), ""},
      {PragmaArgument{}, ""},
  };
  for (const auto& [argument, want] : cases) EXPECT_EQ(argument_text(argument), want) << want;
}

// Stricter than sqlite_int32: the whole trimmed text must be a number, so "12abc" is 0 here, and
// overflow also gives 0 instead of clamping. Trimming covers Unicode blanks such as c2 a0. The
// literal is split before the 8 because a hex escape would otherwise swallow that digit.
TEST(Declaration, ArgumentIntegerAndBoolean) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {" 12 ", 12}, {"+5", 5}, {"-5", -5}, {"\xc2\xa0" "8\xe3\x80\x80", 8}, {"1.5", 0}, {"12abc", 0}, {"", 0},
      {"+", 0}, {"+-5", 0}, {"12345678901234567890", 0}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(argument_integer(name_argument(text)), want) << text;
  EXPECT_EQ(argument_integer(expr_argument(negate(BoundExpr::Integer{3}))), -3);
  EXPECT_TRUE(argument_boolean(name_argument("on")));
  EXPECT_TRUE(argument_boolean(expr_argument(BoundExpr::Integer{1})));
  // Only boolean words count here, and anything unrecognised falls back to false.
  EXPECT_FALSE(argument_boolean(name_argument("full")));
  EXPECT_FALSE(argument_boolean(PragmaArgument{}));
}

// The decimal scanner drops leading zeros, so an empty result can mean zero ("000") or no digits
// at all ("x1"); callers must tell these apart themselves.
TEST(Declaration, DigitScanners) {
  EXPECT_EQ(leading_hex_digits("1aFg"), "1aF");
  EXPECT_EQ(leading_hex_digits("g1"), "");
  EXPECT_EQ(leading_decimal_digits("0012x"), "12");
  EXPECT_EQ(leading_decimal_digits("000"), "");
  EXPECT_EQ(leading_decimal_digits("0"), "");
  EXPECT_EQ(leading_decimal_digits("x1"), "");
}

TEST(Declaration, DeclaredColumns) {
  auto typed = DeclaredColumn::typed(DeclaredColumn::visible("Value"), "INTEGER");
  typed.collation = "nocase";
  const auto columns = declared_columns({typed, DeclaredColumn::hidden_column("Start")});
  ASSERT_EQ(columns.size(), 2u);
  // Starts from the defaults, so the comparison below also demands that every field not set here
  // stays at its default.
  ColumnInfo want;
  want.name = "Value";
  want.folded = "value";
  want.declared_type = "INTEGER";
  want.affinity = Affinity::Integer;
  want.collation = "nocase";
  want.stored = true;
  EXPECT_EQ(columns[0], want);
  // The second column has neither type nor collation, which shows the fallbacks: empty type, Blob
  // affinity and "binary".
  EXPECT_EQ(columns[1].folded, "start");
  EXPECT_TRUE(columns[1].hidden);
  EXPECT_EQ(columns[1].collation, "binary");
  EXPECT_EQ(columns[1].declared_type, "");
  EXPECT_EQ(columns[1].affinity, Affinity::Blob);
  EXPECT_FALSE(columns[1].primary_key_position.has_value());
}

}  // namespace
}  // namespace qv::sql
