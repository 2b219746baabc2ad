/*
 * Checks how expressions that need no row are worked out, once through literal_value and evaluate
 * and once through the folding helpers. The expression trees are built by hand, so neither a
 * parser nor a binder takes part. The first test gives the parameters along with each tree and
 * looks at the value or the error that comes back. The second applies affinity codes to single
 * datums, then swaps one operand of a sum to see how the two predicates on expressions answer.
 */
#include "exec/constant.h"

#include "exec/plan/constant_folding.h"

#include <gtest/gtest.h>

namespace qv::exec::constant {
namespace {

using sql::BoundExpr;

BoundExpr param(std::uint32_t n) { return BoundExpr::Parameter{n}; }
BoundExpr integer(std::int64_t v) { return BoundExpr::Integer{v}; }

TEST(Constant, FoldsEvaluatesAndRefusesColumns) {
  physical::params::Params params;
  params.set(1, Value::integer(40));
  BoundExpr::Arithmetic sum;
  sum.op = sql::BinaryOp::Add;
  sum.left = param(1);
  sum.right = integer(2);
  EXPECT_EQ(literal_value(BoundExpr(sum), params)->as_integer(), 42);

  BoundExpr::Unary negated;
  negated.op = sql::UnaryOp::Negate;
  negated.operand = param(7);  // past the bound ones: NULL
  EXPECT_TRUE(literal_value(BoundExpr(negated), params)->is_null());

  BoundExpr::Function abs;
  abs.func = sql::ScalarFunction::Abs;
  abs.arguments.push_back(integer(-3));
  EXPECT_EQ(literal_value(BoundExpr(abs), params)->as_integer(), 3);

  BoundExpr::Column column;
  const auto refused = literal_value(BoundExpr(column), params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().extended_code, code::kMisuse);
  EXPECT_EQ(refused.error().message(), "a seek key or range bound reads a column, which it may not");

  EXPECT_EQ(evaluate(BoundExpr(BoundExpr::Text{"12"}), nullptr, params, Affinity::Integer)->as_integer(), 12);
  EXPECT_EQ(evaluate(integer(12), nullptr, params, Affinity::Integer)->as_integer(), 12);
}

}  // namespace
}  // namespace qv::exec::constant

namespace qv::exec::chain {
namespace {

TEST(ConstantFolding, AffinityCodesConstantsAndParameters) {
  struct Case {
    OwnedDatum in;
    std::uint8_t code;
    OwnedDatum out;
  };
  const Case cases[] = {
      {OwnedDatum::text("12"), 3, OwnedDatum::integer(12)},
      {OwnedDatum::text("x"), 3, OwnedDatum::text("x")},
      {OwnedDatum::text("2.5"), 4, OwnedDatum::real(2.5)},
      {OwnedDatum::integer(3), 2, OwnedDatum::integer(3)},
      {OwnedDatum::integer(3), 1, OwnedDatum::text("3")},
      {OwnedDatum::text("7"), 6, OwnedDatum::text("7")},
  };
  for (const Case& c : cases) {
    const OwnedDatum got = apply_affinity_owned(c.in, c.code);
    // The kind is compared apart from the value, so a datum of the wrong kind fails here whatever
    // == makes of an integer beside a real.
    EXPECT_EQ(got.kind(), c.out.kind()) << int(c.code);
    EXPECT_TRUE(got == c.out) << int(c.code);
  }

  using sql::BoundExpr;
  BoundExpr::Arithmetic sum;
  sum.op = sql::BinaryOp::Add;
  sum.left = BoundExpr(BoundExpr::Parameter{1});
  sum.right = BoundExpr(BoundExpr::Integer{2});
  // The two predicates are independent: ?1 + 2 counts as constant although it contains a
  // parameter.
  EXPECT_TRUE(expr_is_constant(BoundExpr(sum)));
  EXPECT_TRUE(contains_parameter(BoundExpr(sum)));
  // Replacing the left operand removes the only parameter, so both answers turn false together.
  sum.left = BoundExpr(BoundExpr::Column{});
  EXPECT_FALSE(expr_is_constant(BoundExpr(sum)));
  EXPECT_FALSE(contains_parameter(BoundExpr(sum)));
  EXPECT_FALSE(expr_is_constant(BoundExpr(BoundExpr::Rowid{})));
}

}  // namespace
}  // namespace qv::exec::chain
