/*
 * Checks expression nodes by building small trees, compiling them and evaluating them on a batch
 * row by row. The short helpers build trees and expected values; eval_on takes a tree through
 * compile and one evaluation to an owned datum. The column kinds passed to compile steer which
 * node class is chosen. Expected results come from hand-written tables, from the scalar routines,
 * or from a second tree or compilation that must answer alike. The random tests use fixed seeds,
 * so the round named in a failure message can be run again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "exec/expr/tree.h"
#include "scalar/eval.h"

namespace qv::exec::expr::tree {
namespace {

using E = ExprTree;

E col(std::uint64_t i) { return E::column(i); }
E lit(std::int64_t v) { return E::literal(OwnedDatum::integer(v)); }
E litr(double v) { return E::literal(OwnedDatum::real(v)); }
E lits(std::string_view v) { return E::literal(OwnedDatum::text(v)); }
E null_lit() { return E::literal(OwnedDatum::null()); }
E arith(ArithOp op, E a, E b) { return E::Arith{std::move(a), std::move(b), op}; }
E cmp(CompareOp op, E a, E b) { return E::Compare{std::move(a), std::move(b), op}; }
// A limit of 0 sets no cap, as 'a' || 'b' gives "ab" under the default. With limit 1 the same
// two-byte result fails as too big.
E general(sql::BinaryOp op, E a, E b, std::uint64_t limit = 0) {
  return E::GeneralArith{std::move(a), std::move(b), limit, op};
}
E and_(E a, E b) { return E::And{std::move(a), std::move(b)}; }
E or_(E a, E b) { return E::Or{std::move(a), std::move(b)}; }
E not_(E a) { return E::Not{std::move(a)}; }
// Fails when evaluated. Placed on the right of AND or OR, it shows that a deciding left side keeps
// the right side from running.
E raise_error() { return E::Raise{"boom", {}, code::kError, 0}; }

// No columns but one row, so constant trees have a row 0 to be evaluated at.
const Batch kEmpty{{}, 1, std::nullopt};

// Errors from compile and from evaluation both come back through the Result, so a caller can't
// tell the two stages apart. The value is made owned before returning because the compiled node is
// destroyed here.
Result<OwnedDatum> eval_on(const E& tree, const Batch& batch = kEmpty, std::span<const std::uint8_t> kinds = {}) {
  QV_TRY(EvalPtr node, compile(tree, kinds));
  QV_TRY(Computed v, node->value(batch, 0));
  return std::move(v).into_owned();
}

OwnedDatum I(std::int64_t v) { return OwnedDatum::integer(v); }
OwnedDatum R(double v) { return OwnedDatum::real(v); }
OwnedDatum T(std::string_view v) { return OwnedDatum::text(v); }
// A default-constructed datum serves as the expected NULL in the tests below.
const OwnedDatum N;

TEST(Expr, ValuesByTheNodeRules) {
  struct Case {
    const char* name;
    E tree;
    OwnedDatum expected;
  };
  const std::int64_t max = INT64_MAX;
  std::vector<Case> cases;
  // The sum 2^63 is one past the int64 range, so the result turns real; a double holds 2^63
  // exactly.
  cases.push_back({"max + 1 is real", arith(ArithOp::Add, lit(max), lit(1)), R(9223372036854775808.0)});
  cases.push_back({"'3' * '4'", arith(ArithOp::Multiply, lits("3"), lits("4")), I(12)});
  // A text with no leading number counts as 0, giving 1 - 0 = 1.
  cases.push_back({"1 - 'x'", arith(ArithOp::Subtract, lit(1), lits("x")), I(1)});
  cases.push_back({"NULL * 1", arith(ArithOp::Multiply, null_lit(), lit(1)), N});
  cases.push_back({"1 * NULL", arith(ArithOp::Multiply, lit(1), null_lit()), N});
  cases.push_back({"'3' + 4", arith(ArithOp::Add, lits("3"), lit(4)), I(7)});
  // IEEE subtraction gives NaN here, and a NaN result becomes NULL.
  cases.push_back({"inf - inf", arith(ArithOp::Subtract, litr(INFINITY), litr(INFINITY)), N});
  cases.push_back({"5 / 0", general(sql::BinaryOp::Divide, lit(5), lit(0)), N});
  cases.push_back({"5 % 0", general(sql::BinaryOp::Modulo, lit(5), lit(0)), N});
  cases.push_back({"-7 % -1", general(sql::BinaryOp::Modulo, lit(-7), lit(-1)), I(0)});
  // The remainder takes the sign of the dividend and division truncates toward zero: -7 = -3 * 2 +
  // -1.
  cases.push_back({"-7 % 2", general(sql::BinaryOp::Modulo, lit(-7), lit(2)), I(-1)});
  cases.push_back({"-7 / 2", general(sql::BinaryOp::Divide, lit(-7), lit(2)), I(-3)});
  // The quotient is 2^63, which no int64 can hold, so this one integer division answers with a
  // real.
  cases.push_back({"min / -1", general(sql::BinaryOp::Divide, lit(INT64_MIN), lit(-1)), R(9223372036854775808.0)});
  cases.push_back({"'a' || 'b'", general(sql::BinaryOp::Concat, lits("a"), lits("b")), T("ab")});
  cases.push_back({"1 || 2.5", general(sql::BinaryOp::Concat, lit(1), litr(2.5)), T("12.5")});
  // Three-valued logic: a 0 decides AND and a 1 decides OR even beside NULL. With the other
  // operand the outcome stays unknown, hence NULL.
  cases.push_back({"NULL AND 0", and_(null_lit(), lit(0)), I(0)});
  cases.push_back({"NULL AND 1", and_(null_lit(), lit(1)), N});
  cases.push_back({"NULL OR 1", or_(null_lit(), lit(1)), I(1)});
  cases.push_back({"NULL OR 0", or_(null_lit(), lit(0)), N});
  // Had the right side been evaluated, the error would fail the ASSERT_TRUE in the loop at the end
  // of this test.
  cases.push_back({"0 AND failure", and_(lit(0), raise_error()), I(0)});
  cases.push_back({"1 OR failure", or_(lit(1), raise_error()), I(1)});
  // A text's truth comes from its leading number: 'abc' reads as 0 and '1x' as 1. Leading spaces
  // and an exponent are accepted, so ' 1e3' below is true and its NOT is 0.
  cases.push_back({"NOT 'abc'", not_(lits("abc")), I(1)});
  cases.push_back({"NOT '1x'", not_(lits("1x")), I(0)});
  cases.push_back({"NOT 0.0", not_(litr(0.0)), I(1)});
  cases.push_back({"NOT NULL", not_(null_lit()), N});
  cases.push_back({"NOT ' 1e3'", not_(lits(" 1e3")), I(0)});
  cases.push_back({"NOT '0.0abc'", not_(lits("0.0abc")), I(1)});
  cases.push_back({"NOT NaN-free -0.0", not_(litr(-0.0)), I(1)});
  cases.push_back({"NULL IS NULL", E(E::IsNull{null_lit()}), I(1)});
  cases.push_back({"NULL NOT NULL", E(E::NotNull{null_lit()}), I(0)});
  // A number is measured by its text form: "-12" has three characters.
  cases.push_back({"length(-12)", E(E::Length{lit(-12)}), I(3)});
  // The length of a text stops at its first NUL, giving 2 for these four bytes. The explicit 4
  // matters: a string_view built from the bare literal would itself end at the NUL and never put
  // it to the test.
  cases.push_back({"length('ab\\0c')", E(E::Length{E::literal(OwnedDatum::text(std::string_view("ab\0c", 4)))}), I(2)});
  // A blob is measured in bytes, so zero bytes count, unlike in the text above.
  const ByteVec two_zeros{0, 0};
  cases.push_back({"length(x'0000')", E(E::Length{E::literal(OwnedDatum::blob(two_zeros))}), I(2)});
  cases.push_back({"length(NULL)", E(E::Length{null_lit()}), N});
  cases.push_back({"'A' < 'a' binary", cmp(CompareOp::Less, lits("A"), lits("a")), I(1)});
  // Numbers sort before texts whatever their values, and no affinity is applied here to convert
  // either side.
  cases.push_back({"9 < 'a'", cmp(CompareOp::Less, lit(9), lits("a")), I(1)});
  cases.push_back({"'a' = 'A' nocase",
                   E(E::AffinityCompare{Collation::NoCase, lits("a"), lits("A"), CompareOp::Equal, std::nullopt}),
                   I(1)});
  cases.push_back({"'10' = 10 under numeric affinity",
                   E(E::AffinityCompare{Collation::Binary, lits("10"), lit(10), CompareOp::Equal, Affinity::Numeric}),
                   I(1)});
  cases.push_back({"1 = 1.0", cmp(CompareOp::Equal, lit(1), litr(1.0)), I(1)});
  cases.push_back({"x / 3 by constant", general(sql::BinaryOp::Divide, lit(10), lit(3)), I(3)});
  cases.push_back({"'10' / 3 falls back", general(sql::BinaryOp::Divide, lits("10"), lit(3)), I(3)});
  cases.push_back({"CAST('12ab' AS INTEGER)", E(E::Cast{lits("12ab"), Affinity::Integer}), I(12)});
  cases.push_back({"NULL IS NOT 1", E(E::Is{Collation::Binary, null_lit(), lit(1), true, std::nullopt}), I(1)});
  cases.push_back({"2 BETWEEN 1 AND 3",
                   E(E::Between{Collation::Binary, Collation::Binary, lit(2), lit(1), lit(3), false, {}, {}}), I(1)});
  // 2 >= NULL is unknown but 2 <= 1 is false, and false decides the AND. BETWEEN is therefore 0
  // and its negation 1, not NULL.
  cases.push_back({"2 NOT BETWEEN NULL AND 1",
                   E(E::Between{Collation::Binary, Collation::Binary, lit(2), null_lit(), lit(1), true, {}, {}}),
                   I(1)});
  {
    // 2 = 1 is false and 2 = NULL is unknown. With no item that matches, the unknown one makes the
    // whole answer NULL.
    TreeList items;
    items.push_back(lit(1));
    items.push_back(null_lit());
    cases.push_back({"2 IN (1, NULL)", E(E::In{std::move(items), Collation::Binary, lit(2), false, {}}), N});
  }
  {
    TreeList items;
    items.push_back(lits("A"));
    cases.push_back({"'a' IN ('A') nocase", E(E::In{std::move(items), Collation::NoCase, lits("a"), false, {}}), I(1)});
  }
  // An empty list compares nothing, so even a NULL operand gets a definite answer.
  cases.push_back({"NULL NOT IN ()", E(E::In{{}, Collation::Binary, null_lit(), true, {}}), I(1)});
  {
    // With an operand, comparisons runs parallel to arms, giving the affinity and collation for
    // matching the operand against that arm. Here 3 = 2 fails and 3 = 3 picks the second arm.
    E::Case c;
    c.arms.emplace_back(lit(2), lits("two"));
    c.arms.emplace_back(lit(3), lits("three"));
    c.comparisons = {{std::nullopt, Collation::Binary}, {std::nullopt, Collation::Binary}};
    c.operand = lit(3);
    cases.push_back({"CASE 3 WHEN 2 .. WHEN 3", E(std::move(c)), T("three")});
  }
  {
    // Without an operand the arm's first expression is tested for truth, so comparisons stays
    // empty. The 0 fails and the otherwise branch answers.
    E::Case c;
    c.arms.emplace_back(lit(0), lits("no"));
    c.otherwise = lits("else");
    cases.push_back({"CASE WHEN 0 ELSE", E(std::move(c)), T("else")});
  }
  // The leading empty field is the ESCAPE expression, absent here; the text comes before the
  // pattern.
  auto like = [](std::string_view text, std::string_view pattern, bool sensitive = false) {
    return E(E::Pattern{{}, lits(text), lits(pattern), false, PatternKind::Like, sensitive});
  };
  cases.push_back({"'abc' LIKE 'ABC'", like("abc", "ABC"), I(1)});
  cases.push_back({"'abc' LIKE 'ABC' case-sensitive", like("abc", "ABC", true), I(0)});
  cases.push_back({"'a' LIKE ''", like("a", ""), I(0)});
  // The sensitive flag is false, yet 'A*' doesn't match 'abc': GLOB compares case regardless of
  // the flag.
  cases.push_back({"'abc' GLOB 'A*'", E(E::Pattern{{}, lits("abc"), lits("A*"), false, PatternKind::Glob, false}), I(0)});
  cases.push_back({"'a%' LIKE 'a\\%' ESCAPE '\\'", E(E::Pattern{lits("\\"), lits("a%"), lits("a\\%"), false, PatternKind::Like, false}), I(1)});
  cases.push_back({"NULL LIKE '%'", E(E::Pattern{{}, null_lit(), lits("%"), false, PatternKind::Like, false}), N});
  cases.push_back({"unary minus", E(E::Unary{lit(5), sql::UnaryOp::Negate}), I(-5)});
  cases.push_back({"abs(-3)", E(E::Function{{}, Collation::Binary, sql::ScalarFunction::Abs, {}}), N});
  for (const Case& c : cases) {
    auto got = eval_on(c.tree);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// Covers errors raised while compiling or evaluating, with their exact messages. A NULL message
// expression in a Raise yields an empty message.
TEST(Expr, FailuresOfTheNodes) {
  auto too_big = eval_on(general(sql::BinaryOp::Concat, lits("a"), lits("b"), 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().extended_code, code::kTooBig);
  EXPECT_EQ(too_big.error().message(), "string or blob too big");
  auto raised = eval_on(E(E::Raise{"", null_lit(), code::kConstraint, 1}));
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().message(), "");
  // The escape must be exactly one character, so both the empty text and a two-character text are
  // rejected.
  for (std::string_view escape : {"", "ab"}) {
    auto bad = eval_on(E(E::Pattern{lits(escape), lits("a"), lits("a"), false, PatternKind::Like, false}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "ESCAPE expression must be a single character");
  }
  // One byte over the accepted length of 50000. The text operand is NULL, so this also pins the
  // order of checks: the pattern's length is tested before NULL can settle the answer. The last
  // line of the test passes at exactly 50000.
  const std::string long_pattern(50001, '%');
  auto complex = eval_on(E(E::Pattern{{}, null_lit(), lits(long_pattern), false, PatternKind::Like, false}));
  ASSERT_FALSE(complex);
  EXPECT_EQ(complex.error().message(), "LIKE or GLOB pattern too complex");
  EXPECT_TRUE(eval_on(E(E::Pattern{{}, null_lit(), lits(std::string(50000, '%')), false, PatternKind::Like, false})));
}

TEST(Expr, CompilationPicksNodesByStaticType) {
  // Kind 0 marks a column expected to hold integers; kind 3 promises nothing, so the generic nodes
  // are chosen.
  const std::vector<std::uint8_t> ints{0, 0};
  const std::vector<std::uint8_t> any{3, 3};
  // The name is copied into a string because the node is a temporary that dies at the end of the
  // return statement. The compile result is dereferenced unchecked, so the trees passed here must
  // compile.
  auto name_of = [](const E& t, std::span<const std::uint8_t> kinds) {
    return std::string((*compile(t, kinds))->name());
  };
  // The column-against-constant node needs the column on the left; with the sides swapped, the
  // next case gets the plain integer compare.
  EXPECT_EQ(name_of(cmp(CompareOp::Equal, col(0), lit(5)), ints), "IntColumnAgainstConstant");
  EXPECT_EQ(name_of(cmp(CompareOp::Equal, lit(5), col(0)), ints), "IntCompare");
  EXPECT_EQ(name_of(cmp(CompareOp::Equal, col(0), litr(5.0)), ints), "GenericCompare");
  EXPECT_EQ(name_of(cmp(CompareOp::Equal, col(0), lit(5)), any), "GenericCompare");
  EXPECT_EQ(name_of(arith(ArithOp::Add, col(0), col(1)), ints), "IntArith");
  EXPECT_EQ(name_of(arith(ArithOp::Add, col(0), litr(1.5)), ints), "GenericArith");
  // An integer arithmetic node counts as integer-typed itself, so the choice carries up through
  // nested expressions.
  EXPECT_EQ(name_of(arith(ArithOp::Multiply, arith(ArithOp::Add, col(0), col(1)), lit(2)), ints), "IntArith");
  EXPECT_EQ(name_of(general(sql::BinaryOp::Divide, col(0), lit(3)), ints), "IntByConstant");
  EXPECT_EQ(name_of(general(sql::BinaryOp::Modulo, col(0), lit(3)), ints), "IntByConstant");
  // These divisors can't use the constant-divisor node because the result may not be an integer: 0
  // gives NULL, and INT64_MIN / -1 overflows into a real.
  for (std::int64_t d : {0, -1}) EXPECT_EQ(name_of(general(sql::BinaryOp::Divide, col(0), lit(d)), ints), "GeneralArith");
  EXPECT_EQ(*(*compile(col(1), ints))->column_index(), 1u);
  EXPECT_FALSE((*compile(lit(1), ints))->column_index());
  // A column past the kinds and the batch compiles and reads NULL.
  EXPECT_EQ(*eval_on(col(7), kEmpty, ints), N);
}

TEST(Expr, TreeEquality) {
  // Literals compare by value across integer and real.
  EXPECT_TRUE(E::equals(lit(1), litr(1.0)));
  EXPECT_TRUE(E::equals(arith(ArithOp::Add, col(0), lit(1)), arith(ArithOp::Add, col(0), lit(1))));
  EXPECT_FALSE(E::equals(arith(ArithOp::Add, col(0), lit(1)), arith(ArithOp::Subtract, col(0), lit(1))));
  // A Case tree is reported unequal even to itself, so a false from equals doesn't prove that two
  // trees differ.
  E::Case c;
  c.otherwise = lit(1);
  const E one(c);
  EXPECT_FALSE(E::equals(one, one));
}

// Integer nodes must answer exactly as the generic ones on any data: static
// types are hints, and a column of kind 0 may still hold reals or texts.
TEST(Expr, StaticTypesAreHintsOnEveryVectorForm) {
  std::mt19937_64 rng(2026);
  // Both columns are declared integer, though column 1 is filled below with NULLs, reals and
  // texts. The integer nodes must notice this per value and still answer correctly.
  const std::vector<std::uint8_t> ints{0, 0};
  const std::vector<std::uint8_t> any{3, 3};
  std::vector<E> trees;
  for (CompareOp op : {CompareOp::Equal, CompareOp::Less, CompareOp::GreaterEqual}) {
    trees.push_back(cmp(op, col(0), lit(3)));
    trees.push_back(cmp(op, col(0), col(1)));
  }
  for (ArithOp op : {ArithOp::Add, ArithOp::Subtract, ArithOp::Multiply}) trees.push_back(arith(op, col(0), col(1)));
  trees.push_back(general(sql::BinaryOp::Divide, col(0), lit(3)));
  trees.push_back(general(sql::BinaryOp::Modulo, col(1), lit(-3)));
  for (int round = 0; round < 200; ++round) {
    // Ints form: 2-byte slots with an optional class array; then Values with mixed types.
    const std::size_t rows = 1 + rng() % 40;
    std::vector<std::uint8_t> slots(rows * 2);
    for (auto& b : slots) b = static_cast<std::uint8_t>(rng());
    // Four rows share one class byte, rounded up: 5 rows need (5 + 3) / 4 = 2 bytes.
    std::vector<std::uint8_t> classes((rows + 3) / 4);
    for (auto& b : classes) b = static_cast<std::uint8_t>(rng());
    std::vector<Datum> mixed;
    std::vector<std::string> texts;
    // The datums refer to the strings kept in texts. At most one string is added per row, so this
    // reservation prevents a reallocation that would move the strings and leave earlier datums
    // dangling.
    texts.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      switch (rng() % 4) {
        case 0: mixed.push_back(Datum::null()); break;
        // Yields -4..4, or, when shifted, INT64_MAX - 8..INT64_MAX. The shift never overflows
        // here, but its results make the arithmetic nodes overflow.
        case 1: mixed.push_back(Datum::integer(static_cast<std::int64_t>(rng() % 9) - 4 + (rng() % 2 ? INT64_MAX - 4 : 0))); break;
        case 2: mixed.push_back(Datum::real(static_cast<double>(rng() % 9) / 2.0)); break;
        default: texts.push_back(std::to_string(rng() % 7)); mixed.push_back(Datum::text(texts.back())); break;
      }
    }
    const bool with_classes = rng() % 2;
    // Visits the last row and then the first, so logical and physical row numbers differ. With a
    // single row both entries are 0 and that row is read twice.
    const std::vector<std::uint32_t> selection{static_cast<std::uint32_t>(rows - 1), 0};
    Batch batch;
    batch.columns.push_back(Vector(Vector::Ints{ByteSpan(slots), 2, round % 3 == 0 ? 0 : 1000,
                                                with_classes ? std::optional(ByteSpan(classes)) : std::nullopt}));
    batch.columns.push_back(Vector::values(mixed));
    batch.rows = rows;
    if (round % 5 == 0) batch.selection = std::span<const std::uint32_t>(selection);
    for (const E& t : trees) {
      // The same tree compiled under both sets of kinds; the version without static types is the
      // reference.
      EvalPtr fast = std::move(*compile(t, ints));
      EvalPtr slow = std::move(*compile(t, any));
      for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
        auto a = fast->value(batch, r);
        auto b = slow->value(batch, r);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(std::move(*a).into_owned(), std::move(*b).into_owned()) << fast->name() << " round " << round;
      }
    }
  }
}

// The arithmetic and comparison nodes against the scalar layer's routines.
TEST(Expr, AgreesWithTheScalarRoutines) {
  std::mt19937_64 rng(77);
  // Mixes the int64 extremes, negative zero, and texts that are wholly, partly or not at all
  // numeric. The last real is 2^53 + 1, which a double rounds to 2^53.
  const std::vector<OwnedDatum> pool{N, I(0), I(1), I(-7), I(INT64_MAX), I(INT64_MIN), R(2.5), R(-0.0),
                                     T("12"), T("3abc"), T("x"), T(" 4 "), T("1e2"), R(9007199254740993.0)};
  for (int k = 0; k < 3000; ++k) {
    const OwnedDatum& a = pool[rng() % pool.size()];
    const OwnedDatum& b = pool[rng() % pool.size()];
    const auto op = static_cast<sql::BinaryOp>(8 + rng() % 10);  // Add .. ShiftRight
    const Value expected = eval::arithmetic(op, value_of(a.view()), value_of(b.view()));
    auto got = eval_on(general(op, E::literal(a), E::literal(b)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, OwnedDatum::from(expected)) << "op " << int(op);
    // The first three arithmetic operators also have their own node. The cast maps 8 to ArithOp 0,
    // so it depends on both enums listing these operators in the same order.
    if (op <= sql::BinaryOp::Multiply) {
      const auto aop = static_cast<ArithOp>(static_cast<int>(op) - 8);
      EXPECT_EQ(*eval_on(arith(aop, E::literal(a), E::literal(b))), OwnedDatum::from(expected)) << "arith " << int(op);
    }
    // Draws codes 2 to 7, the six comparisons; subtracting 2 below gives the CompareOp, which
    // again ties the order of the two enums together.
    const auto cop = static_cast<sql::BinaryOp>(2 + rng() % 6);
    const std::optional<Affinity> affinity =
        rng() % 2 ? std::optional<Affinity>(static_cast<Affinity>(rng() % 6)) : std::nullopt;
    const Value want = eval::comparison(cop, value_of(a.view()), value_of(b.view()), affinity, Collation::NoCase,
                                        TextEncoding::Utf8);
    auto have = eval_on(E(E::AffinityCompare{Collation::NoCase, E::literal(a), E::literal(b),
                                             static_cast<CompareOp>(static_cast<int>(cop) - 2), affinity}));
    ASSERT_TRUE(have);
    EXPECT_EQ(*have, OwnedDatum::from(want)) << "compare " << int(cop);
  }
}

}  // namespace
}  // namespace qv::exec::expr::tree

namespace qv::exec::expr::tree {
namespace {

// A prepared IN set answers as the item-by-item list over the same constants.
TEST(Expr, InSetAnswersAsTheInList) {
  std::mt19937_64 rng(8);
  // Values that are equal under some rules only: 1, 1.0 and '1' by affinity, 'a' and 'A' under
  // NoCase, 'a' and 'a ' under RTrim. The blob holds the same byte as 'a' but is not a text.
  const std::vector<OwnedDatum> pool{OwnedDatum::null(), OwnedDatum::integer(1), OwnedDatum::real(1.0),
                                     OwnedDatum::integer(2), OwnedDatum::text("1"), OwnedDatum::text("a"),
                                     OwnedDatum::text("A"), OwnedDatum::text("a "), OwnedDatum::real(2.5),
                                     OwnedDatum::text("2.5"), OwnedDatum::blob(ByteVec{0x61}), OwnedDatum::integer(-7)};
  for (int round = 0; round < 400; ++round) {
    TreeList items;
    // Lists of 8 to 13 literals, repeats and NULLs included; the assertion below requires compile
    // to turn each of them into a set.
    const std::size_t n = 8 + rng() % 6;
    for (std::size_t i = 0; i < n; ++i) items.push_back(ExprTree::literal(pool[rng() % pool.size()]));
    const std::optional<Affinity> affinity =
        rng() % 3 ? std::optional<Affinity>(static_cast<Affinity>(rng() % 6)) : std::nullopt;
    const Collation collation = rng() % 2 ? Collation::NoCase : Collation::RTrim;
    const bool negated = rng() % 2;
    const OwnedDatum operand = pool[rng() % pool.size()];
    E set = E::In{items, collation, E::literal(operand), negated, affinity};
    EvalPtr fast = std::move(*compile(set, {}));
    ASSERT_EQ(fast->name(), "InSet");
    // The same list with one item that is not a literal stays an InList.
    TreeList listed = items;
    // The identity operator leaves the value unchanged but isn't a literal, which is enough to
    // keep the item-by-item node.
    listed.push_back(E(E::Unary{E::literal(pool[rng() % pool.size()]), sql::UnaryOp::Identity}));
    // Reads the drawn value back out of the tree, since the draw wasn't kept. std::get throws if
    // the item just added isn't a Unary over a Literal.
    const OwnedDatum extra = std::get<E::Literal>(std::get<E::Unary>(listed.back().node).operand->node).datum;
    // Both compared lists must hold the same values. Without the extra item the answers could
    // rightly differ: an added NULL turns a miss into NULL.
    TreeList with_extra_literal = items;
    with_extra_literal.push_back(E::literal(extra));
    EvalPtr slow = std::move(*compile(E(E::In{listed, collation, E::literal(operand), negated, affinity}), {}));
    EvalPtr fast_extra = std::move(*compile(E(E::In{with_extra_literal, collation, E::literal(operand), negated, affinity}), {}));
    ASSERT_EQ(slow->name(), "InList");
    const Batch one{{}, 1, std::nullopt};
    EXPECT_EQ(std::move(*fast_extra->value(one, 0)).into_owned(), std::move(*slow->value(one, 0)).into_owned())
        << "round " << round;
    (void)fast;
  }
}

}  // namespace
}  // namespace qv::exec::expr::tree
