/*
 * Checks the expression binder by binding short SQL texts and comparing a text rendering of the
 * bound tree, or the error message, with the expected string. ExprBinding takes a text through
 * parsing, binding and rendering, and check_all runs it over tables of cases. Where the rendering
 * shows too little, a test reads the last bound tree or sets up a Binding by hand. The comparison
 * rule tests skip the parser and build BoundExpr values directly, and the closing tests call the
 * helpers for term numbers, ordinals and fixed messages on their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "sql/bind/binding.h"
#include "sql/parser.h"
#include "sql/testing/render_bound.h"
#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

using testing::render_bound;

// Binds `text` parsed as one expression: the rendering, or "error: " and the message.
class ExprBinding {
 public:
  ExprBinding() : catalog_(testing::fixture_catalog()) {}

  // A syntax failure comes back with the prefix "parse error: ", so it cannot match a case that
  // expects a binder "error: ". The parse result and the Binding are new on each call, so
  // numbering and settings do not carry over between cases. Only last_ does, and it is replaced
  // only when binding succeeds.
  std::string bind(std::string_view text, bool in_trigger = false) {
    auto parsed = parser::parse_expression(text, Limits());
    if (!parsed) return "parse error: " + parsed.error().message();
    Binding binder(catalog_, parsed->ast, default_authorizer());
    binder.sql = std::string(text);
    // "NoCase" is mapped to RTrim on purpose. A text with COLLATE nocase bound through this class
    // therefore shows RTRIM, which proves that the registered name was found ahead of the built-in
    // one.
    binder.collations = {{"mine", Collation::custom(7)}, {"NoCase", Collation::RTrim}};
    // A trigger table is what makes the binder accept RAISE(). Without it the same text is an
    // error.
    if (in_trigger) binder.trigger_table = catalog_.shared_table("main", "t1");
    auto bound = binder.bind_expr(parsed->root);
    if (!bound) return "error: " + bound.error().message();
    last_ = *bound;
    return render_bound(*bound);
  }
  // Refers to the member itself, so the next successful bind() changes what the caller sees. After
  // a failed bind() it still holds the tree of the last success.
  const BoundExpr& last() const { return last_; }

 private:
  // Held as a member so that it outlives the Binding objects made in bind(), which are given this
  // catalog.
  StaticCatalog catalog_;
  BoundExpr last_;
};

struct Case {
  std::string_view text;
  std::string_view expected;
};

// Uses EXPECT, so one wrong case does not hide the ones after it, and prints the SQL text to tell
// which case failed.
void check_all(ExprBinding& b, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(b.bind(c.text), c.expected) << c.text;
}

// Covers the edges of the 64-bit range. 9223372036854775808 is one past the largest integer and
// turns into a Real, yet with a minus sign in front it is the smallest integer and stays exact, so
// the sign has to be looked at together with the digits. One further down, -9223372036854775809,
// is a Real again.
TEST(BindLiteral, NumbersAndOtherLiterals) {
  ExprBinding b;
  // Hex digits are read as a 64-bit pattern, so sixteen F digits give -1. The limit counts
  // significant digits: 0x00000000000000001 has seventeen digits but is just 1, while 0x1 followed
  // by sixteen zeros needs a 65th bit and is refused. The message repeats the literal as written,
  // with its sign and underscores.
  check_all(b, {
      {"1_000", "(Integer 1000)"},
      {"1_0.5", "(Real 10.5)"},
      {"9223372036854775807", "(Integer 9223372036854775807)"},
      {"9223372036854775808", "(Real 9.2233720368547758e+18)"},
      {"-9223372036854775808", "(Integer -9223372036854775808)"},
      {"-9223372036854775809", "(Real -9.2233720368547758e+18)"},
      {"0x7FFFFFFFFFFFFFFF", "(Integer 9223372036854775807)"},
      {"0xFFFFFFFFFFFFFFFF", "(Integer -1)"},
      {"-0x8000000000000000", "(Integer -9223372036854775808)"},
      {"-0x10", "(Integer -16)"},
      {"0x00000000000000001", "(Integer 1)"},
      {"0x10000000000000000", "error: hex literal too big: 0x10000000000000000"},
      {"-0x1_0000_0000_0000_0000", "error: hex literal too big: -0x1_0000_0000_0000_0000"},
      {"1e3", "(Real 1000)"},
      {"NULL", "Null"},
      {"TRUE", "(Integer 1)"},
      {"'it''s'", "(Text 'it's')"},
      {"x'00ff'", "(Blob 2 bytes)"},
      {"CURRENT_TIMESTAMP", "(Time 2)"},
      {"CURRENT_DATE", "(Time 0)"},
      {"?3", "(Parameter 3)"},
  });
  // -0.0 compares equal to 0.0, so an equality check on the value could not tell whether the sign
  // was lost. The sign bit is read from the tree instead.
  b.bind("-0.0");
  ASSERT_NE(b.last().as<BoundExpr::Real>(), nullptr);
  EXPECT_TRUE(std::signbit(b.last().as<BoundExpr::Real>()->value));
}

// A constant operand that settles the result folds the whole AND or OR, whichever side it is on:
// `2 OR ?` becomes 1. An operand that settles nothing stays in the tree. `? AND 1` must not shrink
// to the parameter, because with 5 bound the result is 1 and not 5.
TEST(BindOperators, FoldingComparisonsAndLowering) {
  ExprBinding b;
  // Several operators are lowered to other nodes. REGEXP swaps its operands so that the pattern
  // comes first, and `<#>` is a negated dot product. `? IS TRUE` turns into a CASE so that NULL
  // gives 0 and not NULL. `? IS NOT FALSE` tests NOT ? and yields 0 if that holds, so a NULL falls
  // through to ELSE and gives 1. TRUE next to = is wrapped in Identity, which keeps it apart from
  // a plain 1.
  check_all(b, {
      {"? OR 1", "(Integer 1)"},
      {"2 OR ?", "(Integer 1)"},
      {"? AND 0", "(Integer 0)"},
      {"? AND 1", "(And (Parameter 1) (Integer 1))"},
      {"? OR 0", "(Or (Parameter 1) (Integer 0))"},
      {"? = TRUE", "(Compare Equal (Parameter 1) (Unary Identity (Integer 1)) coll=BINARY)"},
      {"? = 1", "(Compare Equal (Parameter 1) (Integer 1) coll=BINARY)"},
      {"-(?)", "(Unary Negate (Parameter 1))"},
      {"NOT ?", "(Not (Parameter 1))"},
      {"~1", "(Unary BitNot (Integer 1))"},
      {"? || 'a'", "(Arithmetic Concat (Parameter 1) (Text 'a'))"},
      {"? -> '$.a'", "(Json 8 (Parameter 1) (Text '$.a'))"},
      {"? ->> '$.a'", "(Json 9 (Parameter 1) (Text '$.a'))"},
      {"? REGEXP '^a'", "(Function Regexp (Text '^a') (Parameter 1))"},
      {"? NOT REGEXP 'a'", "(Not (Function Regexp (Text 'a') (Parameter 1)))"},
      {"? <-> ?", "(Function VectorDistanceL2 (Parameter 1) (Parameter 2))"},
      {"? <=> ?", "(Function VectorDistanceCos (Parameter 1) (Parameter 2))"},
      {"? <#> ?", "(Unary Negate (Function VectorDot (Parameter 1) (Parameter 2)))"},
      {"? MATCH 'a'", "(Pattern Match (Parameter 1) (Text 'a'))"},
      {"? LIKE 'a%' ESCAPE '!'", "(Pattern Like (Parameter 1) (Text 'a%') (Text '!'))"},
      {"? NOT GLOB 'a*'", "(NotPattern Glob (Parameter 1) (Text 'a*'))"},
      {"? IS NULL", "(IsNull (Parameter 1))"},
      {"? NOTNULL", "(NotNull (Parameter 1))"},
      {"? IS ?", "(Is (Parameter 1) (Parameter 2) coll=BINARY)"},
      {"? IS DISTINCT FROM ?", "(IsNot (Parameter 1) (Parameter 2) coll=BINARY)"},
      {"? IS TRUE", "(Case (When (Parameter 1) (Integer 1)) (Else (Integer 0)))"},
      {"? IS NOT FALSE", "(Case (When (Not (Parameter 1)) (Integer 0)) (Else (Integer 1)))"},
      {"? IS DISTINCT FROM TRUE", "(Case (When (Parameter 1) (Integer 0)) (Else (Integer 1)))"},
      {"? BETWEEN 1 AND 'b'", "(Between (Parameter 1) (Integer 1) (Text 'b') coll=BINARY coll=BINARY)"},
      {"? IN (1, 2)", "(InList (Parameter 1) [ (Integer 1) (Integer 2) ] coll=BINARY)"},
      {"CASE ? WHEN 1 THEN 'a' ELSE 'b' END",
       "(Case (Parameter 1) (When (Integer 1) (Text 'a') coll=BINARY) (Else (Text 'b')))"},
      {"CAST(? AS INT) = '1'", "(Compare Equal (Cast (Parameter 1) aff=Integer) (Text '1') aff=Integer coll=BINARY)"},
      {"(1, 2) + (3, 4)", "error: row value misused"},
      {"RAISE(ABORT, 'stop')", "error: RAISE() may only be used within a trigger-program"},
  });
}

// The first text is the one refused outside a trigger above, and the flag is the only difference.
// A message may also be an expression, which is kept as a tree to be evaluated, as the
// concatenation shows. IGNORE carries no message.
TEST(BindOperators, RaiseInsideATriggerProgram) {
  ExprBinding b;
  EXPECT_EQ(b.bind("RAISE(ABORT, 'stop')", true), "(Raise Abort 'stop')");
  EXPECT_EQ(b.bind("RAISE(FAIL, 'a' || 'b')", true), "(Raise Fail (Arithmetic Concat (Text 'a') (Text 'b')))");
  EXPECT_EQ(b.bind("RAISE(IGNORE)", true), "(Raise Ignore)");
}

// Affinity comes from pieces of text found inside the type name, in a fixed order of precedence
// and without regard to case. The cases are chosen so that a change in that order shows up.
TEST(BindExpr, CastAffinityFromTheTypeName) {
  struct TypeCase {
    std::string_view type;
    Affinity affinity;
  };
  // "FLOATING POINT" is Integer because POINT contains INT, which is tested before FLOA.
  // "TEXTBLOB" is Text since TEXT is tested before BLOB, and "REALBLOB" is Blob since BLOB is
  // tested before REAL. "STRING" contains none of the pieces and falls back to Numeric.
  const TypeCase cases[] = {
      {"VARCHAR(10)", Affinity::Text}, {"BIGINT", Affinity::Integer},     {"FLOATING POINT", Affinity::Integer},
      {"DOUBLE PRECISION", Affinity::Real}, {"STRING", Affinity::Numeric}, {"BLOB", Affinity::Blob},
      {"", Affinity::Numeric},          {"CLOB", Affinity::Text},          {"REALBLOB", Affinity::Blob},
      {"TEXTBLOB", Affinity::Text},     {"Char", Affinity::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(bind::affinity_of_type_name(c.type), c.affinity) << c.type;
  // Runs one name through the parser as well, to show that a type name of two words reaches the
  // affinity rule.
  ExprBinding b;
  EXPECT_EQ(b.bind("CAST(1 AS DOUBLE PRECISION)"), "(Cast (Integer 1) aff=Real)");
}

// Names are matched without regard to case, among the registered collations first and then the
// built-in ones. The error repeats the name as the statement spelled it.
TEST(BindExpr, CollationsByName) {
  ExprBinding b;
  check_all(b, {
      {"'a' COLLATE nocase", "(Collate (Text 'a') coll=RTRIM)"},  // a registered name hides the built-in
      {"'a' COLLATE Binary", "(Collate (Text 'a') coll=BINARY)"},
      {"'a' COLLATE DECIMAL", "(Collate (Text 'a') coll=decimal)"},
      {"'a' COLLATE nosuch", "error: no such collation sequence: nosuch"},
      {"nosuchcolumn COLLATE nosuch", "error: no such collation sequence: nosuch"},  // before the operand
  });
  // MINE finds the collation registered as "mine". The tree is read directly here to check that
  // the id 7 given at registration is the one that arrives.
  b.bind("'a' COLLATE MINE");
  EXPECT_EQ(b.last().as<BoundExpr::Collate>()->collation, Collation::custom(7));
}

// Where a text holds two faults, the message shows which part was bound first, so these cases also
// fix the order of binding. An unknown name in double quotes gets an added hint, since it may have
// been meant as a string.
TEST(BindExpr, Errors) {
  ExprBinding b;
  check_all(b, {
      {"x", "error: no such column: x"},
      {"t.x", "error: no such column: t.x"},
      {"\"x\"", "error: no such column: \"x\" - should this be a string literal in single-quotes?"},
      {"(SELECT 1, 2)", "error: sub-select returns 2 columns - expected 1"},
      {"? LIKE x ESCAPE nosuchfn()", "error: no such column: x"},  // pattern before escape
      {"(1, 2)", "error: row value misused"},
  });
}

// Aliases end up on one function: if becomes Iif, substring becomes Substr, and likely becomes a
// one-argument Likelihood. Spelling in errors differs by kind. A wrong count uses the lower-case
// name, so PI(1) reports pi(), while an unknown function or a misused window function is reported
// as it was written.
TEST(BindCall, FamiliesCodesAndCounts) {
  ExprBinding b;
  // A star counts as no arguments, so abs(*) fails just like abs(). The lower limit is per
  // function: json_extract() and date() bind with nothing, strftime() does not. date() gets the
  // same code as CURRENT_DATE, and log accepts one or two arguments but not three.
  check_all(b, {
      {"ABS(-1)", "(Function Abs (Integer -1))"},
      {"if(1, 2)", "(Function Iif (Integer 1) (Integer 2))"},
      {"likely(1)", "(Function Likelihood (Integer 1))"},
      {"substring('a', 1)", "(Function Substr (Text 'a') (Integer 1))"},
      {"max(1, 2)", "(Function Max (Integer 1) (Integer 2))"},
      {"log(2)", "(Math Log (Integer 2))"},
      {"log(2, 8)", "(Math Log (Integer 2) (Integer 8))"},
      {"pi()", "(Math Pi)"},
      {"json_extract()", "(Json 6)"},
      {"date()", "(Time 0)"},
      {"timediff('a', 'b')", "(Time 6 (Text 'a') (Text 'b'))"},
      {"log(1, 2, 3)", "error: wrong number of arguments to function log()"},
      {"PI(1)", "error: wrong number of arguments to function pi()"},
      {"abs()", "error: wrong number of arguments to function abs()"},
      {"abs(*)", "error: wrong number of arguments to function abs()"},
      {"max(*)", "error: wrong number of arguments to function max()"},
      {"strftime()", "error: wrong number of arguments to function strftime()"},
      {"vector_from_json(1)", "error: no such function: vector_from_json"},
      {"FOO(1)", "error: no such function: FOO"},
      {"ROW_NUMBER()", "error: misuse of window function ROW_NUMBER()"},
      {"Snippet(1)", "error: unable to use function Snippet in the requested context"},
      {"match(1, 2)", "error: unable to use function MATCH in the requested context"},
      {"Embed('x')", "error: unsupported: embed(TEXT): this build has no embedding support compiled in"},
      {"abs(1) FILTER (WHERE 1)", "error: FILTER may not be used with non-aggregate abs()"},
  });
}

// Builds its own Binding because ExprBinding registers no functions and gives no access to the
// schema settings.
TEST(BindCall, RegisteredFunctionsAndSchemaRules) {
  const auto catalog = testing::fixture_catalog();
  auto parsed = parser::parse_expression("f(1, 2) + f(1)", Limits());
  ASSERT_TRUE(parsed);
  // Keeps the ids of the two calls, so that either one can be bound again on its own after a
  // setting changes.
  const auto& plus = *parsed->ast.expr(parsed->root).as<Expr::Binary>();
  Binding binder(catalog, parsed->ast, default_authorizer());
  // Two entries share the name f. The one with an exact count of 2 is chosen for f(1, 2), and the
  // -1 entry takes f(1). The rendering looks alike for both, so the choice is proved further down,
  // where only f(1) is refused for kDirectOnly.
  binder.external_functions = {{"f", 2, false, 0}, {"f", -1, false, ExternalFunction::kDirectOnly}};
  auto bound = binder.bind_expr(parsed->root);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(render_bound(*bound), "(Arithmetic Add (External f (Integer 1) (Integer 2)) (External f (Integer 1)))");

  // The same binder is used again with changed fields, which works because the settings are read
  // while binding. From here on the calls are treated as if they stood in stored schema text.
  binder.in_schema = true;
  EXPECT_TRUE(binder.bind_expr(plus.left));  // innocuous is not needed while the schema is trusted
  auto direct = binder.bind_expr(plus.right);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "f may only be used from top-level SQL");
  // Once the schema is not trusted, having no flag is no longer enough: f(1, 2), accepted a moment
  // ago, is now refused.
  binder.trusted_schema = false;
  auto untrusted = binder.bind_expr(plus.left);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "f is not allowed in a schema");
  // Entry 0 is the two-argument f. Marking it innocuous is the one change between the refusal
  // above and the success below.
  binder.external_functions[0].flags = ExternalFunction::kInnocuous;
  EXPECT_TRUE(binder.bind_expr(plus.left));
}

TEST(BindExpr, MissingExpressionAndSubqueryIds) {
  const auto catalog = testing::fixture_catalog();
  auto parsed = parser::parse_expression("(SELECT 1) + (SELECT 2)", Limits());
  ASSERT_TRUE(parsed);
  Binding binder(catalog, parsed->ast, default_authorizer());
  // One past the last expression in the tree, the smallest id with nothing behind it. The binder
  // has to answer with an error and not read beyond the end.
  auto missing = binder.bind_expr(ExprId(static_cast<std::uint32_t>(parsed->ast.exprs().size())));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unsupported: missing expression");
  // Ids are handed out from left to right as subqueries are bound. The failed call above used
  // none, so the first one still gets #0.
  auto bound = binder.bind_expr(parsed->root);
  ASSERT_TRUE(bound);
  EXPECT_EQ(render_bound(*bound), "(Arithmetic Add (Subquery Scalar #0 coll=BINARY) (Subquery Scalar #1 coll=BINARY))");
  // At the top of the range the counter stays where it is. Adding one would wrap to 0 and hand out
  // ids that are already in use.
  binder.next_subquery_id = UINT64_MAX;
  EXPECT_EQ(binder.take_subquery_id(), UINT64_MAX);
  EXPECT_EQ(binder.next_subquery_id, UINT64_MAX);  // saturates
}

// ---- comparison rules and collations over bound trees ----------------------------

BoundExpr col(Affinity affinity, Collation collation) {
  // The three position fields are zero in all columns made here, so the cases differ only in
  // affinity and collation.
  return BoundExpr::Column{0, 0, 0, affinity, collation};
}
// Wraps the expression as a COLLATE clause would, which makes the collation an explicit one that
// outranks the collation of a column.
BoundExpr explicit_of(BoundExpr e, Collation c) { return bind::collate_expr(std::move(e), c); }

// Collation is looked for in this order: explicit on the left, explicit on the right, column on
// the left, column on the right, then BINARY. Affinity is set only when a conversion is needed, so
// two Text sides give nullopt. Text against Integer gives Numeric, and if just one side has an
// affinity, that one is used.
TEST(ComparisonRules, AffinityAndCollationPrecedence) {
  const BoundExpr nocase = col(Affinity::Text, Collation::NoCase);
  const BoundExpr rtrim = col(Affinity::Text, Collation::RTrim);
  const BoundExpr integer = col(Affinity::Integer, Collation::Binary);
  const BoundExpr text_literal = BoundExpr::Text{"x"};
  // The order of left and right matters, because ties in collation go to the left side. The label
  // is printed on failure, as these trees have no SQL text to show.
  struct RuleCase {
    const char* what;
    BoundExpr left;
    BoundExpr right;
    ComparisonRules expected;
  };
  // Take the unary plus case: +nocase has lost its affinity, so the Text of the right column
  // applies, but its collation still counts and NOCASE wins from the left. With a minus instead,
  // the collation is lost too and RTRIM comes from the right.
  const RuleCase cases[] = {
      {"left column collation", nocase, rtrim, {std::nullopt, Collation::NoCase}},
      {"right column collation", rtrim, nocase, {std::nullopt, Collation::RTrim}},
      {"explicit beats column", nocase, explicit_of(rtrim, Collation::Binary), {std::nullopt, Collation::Binary}},
      {"left explicit first", explicit_of(rtrim, Collation::RTrim), explicit_of(nocase, Collation::NoCase),
       {std::nullopt, Collation::RTrim}},
      {"unary plus keeps collation, not affinity", BoundExpr::Unary{UnaryOp::Identity, box(nocase)}, rtrim,
       {Affinity::Text, Collation::NoCase}},
      {"cast keeps collation", BoundExpr::Cast{box(nocase), Affinity::Text}, rtrim, {std::nullopt, Collation::NoCase}},
      {"negation drops it", BoundExpr::Unary{UnaryOp::Negate, box(nocase)}, rtrim, {Affinity::Text, Collation::RTrim}},
      {"text with integer", nocase, integer, {Affinity::Numeric, Collation::NoCase}},
      {"text with literal", rtrim, text_literal, {Affinity::Text, Collation::RTrim}},
      {"literal with column", text_literal, integer, {Affinity::Integer, Collation::Binary}},
      {"custom id travels", explicit_of(text_literal, Collation::custom(9)), nocase,
       {Affinity::Text, Collation::custom(9)}},
      {"nothing fixes one", BoundExpr::Integer{1}, BoundExpr::Integer{2}, {std::nullopt, Collation::Binary}},
  };
  for (const auto& c : cases) {
    const ComparisonRules rules = bind::comparison_rules(c.left, c.right);
    EXPECT_EQ(rules.affinity, c.expected.affinity) << c.what;
    EXPECT_EQ(rules.collation, c.expected.collation) << c.what;
  }
}

TEST(ComparisonRules, SubqueriesAggregatesAndResultCollation) {
  // A scalar subquery carries its column's collation only when it is not BINARY.
  BoundExpr::Subquery split;
  split.kind = SubqueryKind::Scalar;
  // The block stays a default BoundSelect, so the collation field is the one thing that changes
  // between the two checks that follow.
  split.block = Box<BoundSelect>(BoundSelect{});
  split.collation = Collation::NoCase;
  const BoundExpr rtrim = col(Affinity::Text, Collation::RTrim);
  EXPECT_EQ(bind::comparison_rules(split, rtrim).collation, Collation::NoCase);
  // With BINARY the subquery counts as having no collation of its own, and the choice passes to
  // the RTRIM column on the right.
  split.collation = Collation::Binary;
  EXPECT_EQ(bind::comparison_rules(split, rtrim).collation, Collation::RTrim);
  // max(name COLLATE NOCASE) = 'abc' compares under NOCASE.
  EXPECT_EQ(bind::comparison_rules(BoundExpr::Aggregate{0, Collation::NoCase}, BoundExpr::Text{"abc"}).collation,
            Collation::NoCase);
  // A generated column's inner COLLATE never leaks out.
  BoundExpr::Generated generated;
  // The operand carries an explicit RTRIM while the column itself is declared BINARY, so a leak
  // would show up as RTRIM in the checks below.
  generated.operand = box(explicit_of(BoundExpr::Text{"a"}, Collation::RTrim));
  generated.present = box(BoundExpr::Rowid{0});
  generated.collation = Collation::Binary;
  EXPECT_EQ(BoundExpr(generated).explicit_collation(), std::nullopt);
  EXPECT_EQ(BoundExpr(generated).collation(), Collation::Binary);
  // The left explicit collation of a concatenation wins.
  const BoundExpr concat = BoundExpr::Arithmetic{BinaryOp::Concat, box(explicit_of(BoundExpr::Text{"a"}, Collation::NoCase)),
                                                 box(explicit_of(BoundExpr::Text{"b"}, Collation::RTrim))};
  // The search for an explicit collation does go down into the operands of ordinary operators,
  // left before right, unlike with the generated column above.
  EXPECT_EQ(concat.explicit_collation(), Collation::NoCase);
  // result_collation gives a definite answer even if the expression has none: BINARY for the
  // integer, the column's own for a column, and an explicit COLLATE ahead of that.
  EXPECT_EQ(bind::collation::result_collation(BoundExpr::Integer{1}), Collation::Binary);
  EXPECT_EQ(bind::collation::result_collation(rtrim), Collation::RTrim);
  EXPECT_EQ(bind::collation::result_collation(explicit_of(rtrim, Collation::custom(3))), Collation::custom(3));
}

// A list with a single constant element is compared as if = had been written, so a COLLATE on that
// element counts. With more elements, or one that is not constant, the left side alone decides the
// collation.
TEST(ComparisonRules, InListRules) {
  const BoundExpr x = col(Affinity::Integer, Collation::RTrim);
  const BoundExpr plain = BoundExpr::Integer{1};
  const BoundExpr a_nocase = explicit_of(BoundExpr::Text{"A"}, Collation::NoCase);
  const BoundExpr y_nocase = explicit_of(col(Affinity::Text, Collation::Binary), Collation::NoCase);
  const BoundExpr param = BoundExpr::Parameter{1};
  // `? IN ('A' COLLATE NOCASE)` compares under NOCASE. Adding the element 1 takes that away and
  // leaves BINARY, since the parameter brings no collation.
  EXPECT_EQ(bind::set_rules::in_list_rules(param, {a_nocase}).collation, Collation::NoCase);
  EXPECT_EQ(bind::set_rules::in_list_rules(param, {a_nocase, plain}).collation, Collation::Binary);
  EXPECT_EQ(bind::set_rules::in_list_rules(param, {y_nocase}).collation, Collation::Binary);  // not constant
  // The explicit collation of a lone constant even beats the RTRIM of the left column. With two
  // elements RTRIM is back.
  EXPECT_EQ(bind::set_rules::in_list_rules(x, {a_nocase}).collation, Collation::NoCase);
  EXPECT_EQ(bind::set_rules::in_list_rules(x, {a_nocase, plain}).collation, Collation::RTrim);
  // Affinity comes from the left side, so an empty list still reports Integer. The next check has
  // a Text column in the list and a parameter on the left, and gets none.
  EXPECT_EQ(bind::set_rules::in_list_rules(x, {}).affinity, Affinity::Integer);
  EXPECT_EQ(bind::set_rules::in_list_rules(param, {col(Affinity::Text, Collation::NoCase)}).affinity, std::nullopt);
}

// children() lists the direct subexpressions, and the body of a subquery is not among them, hence
// the zero counts. A subquery is not constant even when its body is, as with (SELECT 1), but a
// scalar one does pass on the affinity of its column.
TEST(BoundQueries, AffinityConstancyAndChildren) {
  ExprBinding b;
  struct QueryCase {
    std::string_view text;
    std::optional<Affinity> affinity;
    bool constant;
    std::size_t children;
  };
  // The CASE has six children: the operand, two for each of the two WHEN branches, and the ELSE.
  // LIKE with ESCAPE has three, the third being the escape.
  const QueryCase cases[] = {
      {"CAST(? AS TEXT)", Affinity::Text, true, 1},
      {"1 COLLATE nocase", std::nullopt, true, 1},
      {"(SELECT CAST(1 AS REAL))", Affinity::Real, false, 0},
      {"(SELECT 1)", std::nullopt, false, 0},
      {"random()", std::nullopt, true, 0},  // constant means row-independent, not deterministic
      {"? LIKE 'a' ESCAPE 'b'", std::nullopt, true, 3},
      {"CASE ? WHEN 1 THEN 2 WHEN 3 THEN 4 ELSE 5 END", std::nullopt, true, 6},
      {"? BETWEEN 1 AND 2", std::nullopt, true, 3},
      {"EXISTS (SELECT 1)", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    // A failed bind leaves last() on the tree of an earlier case, so the checks below would look
    // at the wrong expression. The assertion stops the test first.
    ASSERT_EQ(b.bind(c.text).substr(0, 6) == "error:", false) << c.text;
    EXPECT_EQ(b.last().affinity(), c.affinity) << c.text;
    EXPECT_EQ(b.last().is_constant(), c.constant) << c.text;
    EXPECT_EQ(b.last().children().size(), c.children) << c.text;
  }
  // A rowid changes from row to row, so it is not constant although it has no children.
  EXPECT_EQ(BoundExpr(BoundExpr::Rowid{0}).affinity(), Affinity::Integer);
  EXPECT_FALSE(BoundExpr(BoundExpr::Rowid{0}).is_constant());
}

// ---- shared diagnostics -----------------------------------------------------------

TEST(BinderMessages, TermNumbers) {
  // `fits` says that the term is an integer literal, with or without a sign, of at most
  // 2147483647. The value means something only when it does.
  struct TermCase {
    std::string_view text;
    bind::TermNumber expected;
  };
  // A negative number still fits but is reported as 0, which lies below the first position, so the
  // caller can treat it as out of range. 2147483647 is the largest value that fits, and 2147483648
  // below is the first that does not. Digits with underscores, strings and ~1 do not count as term
  // numbers.
  const TermCase cases[] = {
      {"-1", {true, 0}},          {"0", {true, 0}},          {"+2", {true, 2}},        {"0x2", {true, 2}},
      {"2147483647", {true, 2147483647}}, {"1_0", {false, 0}},  {"'a'", {false, 0}},  {"~1", {false, 0}},
  };
  for (const auto& c : cases) {
    auto parsed = parser::parse_expression(c.text, Limits());
    ASSERT_TRUE(parsed) << c.text;
    const auto got = bind::integer_term_value(parsed->ast, parsed->root);
    EXPECT_EQ(got.fits, c.expected.fits) << c.text;
    // Without a fit the value is left unchecked, so the zeros in those cases are just
    // placeholders.
    if (c.expected.fits) {
      EXPECT_EQ(got.value, c.expected.value) << c.text;
    }
  }
  auto big = parser::parse_expression("2147483648", Limits());
  EXPECT_FALSE(bind::integer_term_value(big->ast, big->root).fits);
  auto huge = parser::parse_expression("0xFFFFFFFFFFFFFFFFFFFF", Limits());
  EXPECT_FALSE(bind::integer_term_value(huge->ast, huge->root).fits);  // saturates, never wraps below 2^31
}

// The suffix depends on the last two digits before the last one: 111 ends in 11 and takes "th",
// while 101 and 21 end in a plain 1 and take "st".
TEST(BinderMessages, OrdinalsAndFixedTexts) {
  const std::pair<std::uint64_t, std::string_view> ordinals[] = {
      {1, "1st"}, {2, "2nd"}, {3, "3rd"}, {4, "4th"}, {11, "11th"}, {12, "12th"}, {13, "13th"},
      {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {101, "101st"}, {111, "111th"}, {112, "112th"},
  };
  for (const auto& [n, text] : ordinals) EXPECT_EQ(bind::ordinal(n), text);
  EXPECT_EQ(bind::order_by_range_error(1, 3, Span{}).message(),
            "1st ORDER BY term out of range - should be between 1 and 3");
  EXPECT_EQ(bind::compound_arity_error(CompoundOp::UnionAll).message(),
            "SELECTs to the left and right of UNION ALL do not have the same number of result columns");
  EXPECT_EQ(bind::values_arity_error().message(), "all VALUES must have the same number of terms");
  // HAVING is refused when both counts are zero. A first count of 1 is enough to allow it, and
  // without a HAVING clause there is nothing to refuse.
  EXPECT_EQ(bind::having_check(true, 0, 0)->message(), "HAVING clause on a non-aggregate query");
  EXPECT_FALSE(bind::having_check(true, 1, 0).has_value());
  EXPECT_FALSE(bind::having_check(false, 0, 0).has_value());
  // The schema name is put in front of the table and the span is kept, so the error still points
  // at the same place in the statement. For temp, in any spelling, the error comes back unchanged.
  const auto missing = ParseError::message("no such table: t", Span::make(3, 4));
  EXPECT_EQ(bind::qualify_missing_table(missing, "aux").message(), "no such table: aux.t");
  EXPECT_EQ(bind::qualify_missing_table(missing, "aux").span(), Span::make(3, 4));
  for (std::string_view temp : {"temp", "TEMP", "Temp"}) {
    EXPECT_EQ(bind::qualify_missing_table(missing, temp), missing);
  }
  // A name that already has a schema must not get a second one, which would read aux.main.t.
  const auto dotted = ParseError::message("no such table: main.t", Span{});
  EXPECT_EQ(bind::qualify_missing_table(dotted, "aux"), dotted);
  // Errors of other kinds pass through untouched, even though they end in a bare name too.
  const auto other = ParseError::message("no such column: t", Span{});
  EXPECT_EQ(bind::qualify_missing_table(other, "aux"), other);
}

}  // namespace
}  // namespace qv::sql
