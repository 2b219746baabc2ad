// Expressions: precedence and associativity, the keyword operator tails,
// primary forms, parameter numbering, type names and the work limits.

#include <gtest/gtest.h>

#include "sql/testing/big_stack.h"
#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::expression_and_render;
using testing::RenderCase;
using testing::repeat;

// Parses expressions and compares the tree, printed as nested prefix forms, with an expected
// string: 1 + 2 * 3 gives (Add 1 (Multiply 2 3)). The table tests go through a rendering helper
// and also pin error texts and offsets. Later tests call the parser directly to read what the
// rendering leaves out, such as spans, depths and parameter numbers. The tests of limits try input
// just inside a bound and just past it, and the nesting tests check that very deep input ends in
// an ordinary error.
TEST(ExprParser, PrecedenceAndAssociativity) {
  const RenderCase cases[] = {
      {"1 + 2 * 3", "(Add 1 (Multiply 2 3))"},
      {"1 - 2 - 3", "(Subtract (Subtract 1 2) 3)"},
      {"a = b = c", "(Equal (Equal a b) c)"},
      {"a < b = c", "(Equal (Less a b) c)"},
      {"a = 1 OR b = 2 AND c = 3", "(Or (Equal a 1) (And (Equal b 2) (Equal c 3)))"},
      {"x <-> y + 1", "(L2Distance x (Add y 1))"},
      {"a & b = c", "(Equal (BitAnd a b) c)"},
      {"a || b -> 'k'", "(Extract (Concat a b) 'k')"},
      {"a ->> 'k' || b", "(Concat (ExtractText a 'k') b)"},
      {"a <=> b <#> c", "(NegativeInnerProduct (CosineDistance a b) c)"},
      {"a <+> b << 1", "(ShiftLeft (L1Distance a b) 1)"},
      {"a <~> b | c <%> d", "(JaccardDistance (BitOr (HammingDistance a b) c) d)"},
      {"a % b / c", "(Divide (Modulo a b) c)"},
      {"a <> b", "(NotEqual a b)"},
      {"a == b", "(Equal a b)"},
      {"a >= b AND a <= c", "(And (GreaterEqual a b) (LessEqual a c))"},
      {"a>>1", "(ShiftRight a 1)"},
      {"NOT a = b", "(Not (Equal a b))"},
      {"NOT a AND b", "(And (Not a) b)"},
      {"-a * b", "(Multiply (Negate a) b)"},
      {"-x COLLATE c", "(Collate (Negate x) c)"},
      {"~+a", "(BitNot (Identity a))"},
      {"-5", "(Negate 5)"},
      {"a COLLATE nocase || b", "(Concat (Collate a nocase) b)"},
      {"x BETWEEN 1 AND 2 = 0", "(Equal (Between x 1 2) 0)"},
      {"x BETWEEN a + 1 AND b", "(Between x (Add a 1) b)"},
      {"x NOT BETWEEN 1 AND 2 AND y", "(And (NotBetween x 1 2) y)"},
      // <, <=, > and >= bind tighter than =, <>, IS, IN, LIKE and BETWEEN.
      {"3 = 1 < 2", "(Equal 3 (Less 1 2))"},
      {"a <> b >= c", "(NotEqual a (GreaterEqual b c))"},
      {"a < b IS c", "(Is (Less a b) c)"},
      {"a IS b <= c", "(Is a (LessEqual b c))"},
      {"a LIKE b > c", "(Like a (Greater b c))"},
      {"a LIKE b ESCAPE c < d", "(Like a b escape=(Less c d))"},
      {"a < b IN (c)", "(In (Less a b) [c])"},
      {"a = b IN (c)", "(In (Equal a b) [c])"},
      {"1 BETWEEN 0 = 0 AND 2", "(Between 1 (Equal 0 0) 2)"},
      {"x BETWEEN a AND b < c", "(Between x a (Less b c))"},
      {"x BETWEEN a AND b = c", "(Equal (Between x a b) c)"},
      {"(1,2) = (1,2) < 3", "(Equal (Row 1, 2) (Less (Row 1, 2) 3))"},
      // NULL after IS begins the right operand when a tighter operator follows it.
      {"a IS NULL + 1", "(Is a (Add NULL 1))"},
      {"a IS NOT NULL COLLATE c", "(IsNot a (Collate NULL c))"},
      {"a IS NULL = b", "(Equal (IsNull a) b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_and_render(c.sql), c.expected) << c.sql;
}

TEST(ExprParser, PostfixAndKeywordTails) {
  // NOT NULL, NOTNULL and IS NOT NULL all give the same NotNull node. IN followed by a table or a
  // table function is rewritten as a query, so x IN t holds SELECT * FROM t, while x IN () is
  // accepted as an empty list. The ESCAPE operand takes in a following ||, so z || w becomes one
  // Concat.
  const RenderCase cases[] = {
      {"a NOT NULL", "(NotNull a)"},
      {"a NOTNULL", "(NotNull a)"},
      {"a IS NOT NULL", "(NotNull a)"},
      {"a ISNULL", "(IsNull a)"},
      {"a IS NULL", "(IsNull a)"},
      {"a IS b", "(Is a b)"},
      {"a IS NOT b", "(IsNot a b)"},
      {"a IS DISTINCT FROM b", "(IsDistinctFrom a b)"},
      {"a IS NOT DISTINCT FROM b + 1", "(IsNotDistinctFrom a (Add b 1))"},
      {"x IN ()", "(In x [])"},
      {"x IN (1, 2)", "(In x [1, 2])"},
      {"x NOT IN (SELECT 1)", "(NotIn x {SELECT 1})"},
      {"x IN t", "(In x {SELECT * FROM t})"},
      {"x IN main.t", "(In x {SELECT * FROM main.t})"},
      {"x IN json_each(y)", "(In x {SELECT * FROM json_each(y)})"},
      {"x IN f()", "(In x {SELECT * FROM f()})"},
      {"x LIKE 'a%'", "(Like x 'a%')"},
      {"x NOT REGEXP y", "(NotRegexp x y)"},
      {"x GLOB y ESCAPE '!'", "(Glob x y escape='!')"},
      {"x MATCH y", "(Match x y)"},
      {"x NOT LIKE y ESCAPE z || w", "(NotLike x y escape=(Concat z w))"},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_and_render(c.sql), c.expected) << c.sql;
}

TEST(ExprParser, PrimaryForms) {
  // String escapes are resolved but numbers keep their spelling, as 1_000 and 0x1F show. TRUE and
  // FALSE are literals only when bare: quoted, followed by a dot or called like a function, they
  // stay names. A type name keeps its source text down to the blanks, as in VARCHAR ( 10 ). ALL in
  // count(ALL x) is dropped, and main.t.* prints without its schema.
  const RenderCase cases[] = {
      {"'it''s'", "'it's'"},
      {"X'0aFF'", "x'0AFF'"},
      {"1_000", "1_000"},
      {"0x1F", "0x1F"},
      {"1e3", "1e3"},
      {".5", ".5"},
      {"NULL", "NULL"},
      {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"true", "TRUE"},
      {"FALSE", "FALSE"},
      {"True.x", "True.x"},
      {"false(1)", "false(1)"},
      {"\"true\"", "\"true\""},
      {"t.*", "t.*"},
      {"main.t.*", "t.*"},
      {"main.t.c", "main.t.c"},
      {"[a b].`c`", "[a b].`c`"},
      {"(1)", "1"},
      {"(1, 2)", "(Row 1, 2)"},
      {"(SELECT 1)", "{SELECT 1}"},
      {"(VALUES (1))", "{VALUES (1)}"},
      {"CAST(x AS)", "(Cast x type=)"},
      {"CAST(x AS VARCHAR(10))", "(Cast x type=VARCHAR(10))"},
      {"CAST(x AS \"my type\")", "(Cast x type=\"my type\")"},
      {"CAST(x AS VARCHAR ( 10 ))", "(Cast x type=VARCHAR ( 10 ))"},
      {"CAST(x AS UNSIGNED BIG INT)", "(Cast x type=UNSIGNED BIG INT)"},
      {"CAST(x AS DECIMAL(10, -2))", "(Cast x type=DECIMAL(10, -2))"},
      {"CAST(x AS VARCHAR(+-10, 2))", "(Cast x type=VARCHAR(+-10, 2))"},
      {"CASE WHEN a THEN 1 END", "(Case (When a 1))"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END", "(Case x (When 1 'a') (When 2 'b') (Else 'c'))"},
      {"RAISE(IGNORE)", "(Raise Ignore)"},
      {"RAISE(FAIL, 'x')", "(Raise Fail 'x')"},
      {"NOT EXISTS (SELECT 1)", "(Not (Exists {SELECT 1}))"},
      {"count(*)", "count(*)"},
      {"count()", "count()"},
      {"count(DISTINCT x)", "count(DISTINCT x)"},
      {"count(ALL x)", "count(x)"},
      {"group_concat(x, ',' ORDER BY y DESC)", "group_concat(x, ',' ORDER BY y DESC)"},
      {"sum(x) FILTER (WHERE x > 0) OVER w", "sum(x) FILTER((Greater x 0)) OVER w"},
      {"left(x, 2)", "left(x, 2)"},
      {"replace(a, b, c)", "replace(a, b, c)"},
      {"like(a, b)", "like(a, b)"},
      {"match", "match"},
      {"rowid + key", "(Add rowid key)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_and_render(c.sql), c.expected) << c.sql;
}

TEST(ExprParser, Failures) {
  // The messages are compared exactly, including their punctuation: count(* expects a parenthesis
  // in backquotes, while CHAR(10 expects one without. RAISE(ABORT) fails at its closing
  // parenthesis because a message has to follow, unlike RAISE(IGNORE). The bare word like is
  // refused, though like(a, b) is a valid call.
  const RenderCase cases[] = {
      {"", "error: incomplete input, expected an expression @0"},
      {"1 + 2 3", "error: near \"3\": syntax error @6"},
      {"x IN 5", "error: near \"5\": syntax error @5"},
      {"CASE a END", "error: near \"END\": syntax error @7"},
      {"CASE WHEN 1", "error: incomplete input, expected THEN @11"},
      {"RAISE(ABORT)", "error: near \")\": syntax error @11"},
      {"RAISE(x)", "error: near \"x\": syntax error @6"},
      {"RAISE(", "error: incomplete input, expected IGNORE, ROLLBACK, ABORT, or FAIL @6"},
      {"count(*, x)", "error: near \",\": syntax error @7"},
      {"count(*", "error: incomplete input, expected `)` @7"},
      {"like", "error: near \"like\": syntax error @0"},
      {"SELECT", "error: near \"SELECT\": syntax error @0"},
      {"CAST(x AS 5)", "error: near \"5\": syntax error @10"},
      {"CAST(x AS", "error: incomplete input, expected a type name @9"},
      {"CAST(x AS DECIMAL(10,))", "error: near \")\": syntax error @21"},
      {"CAST(x AS CHAR(x))", "error: near \"x\": syntax error @15"},
      {"CAST(x AS CHAR(10", "error: incomplete input, expected ) @17"},
      {"a COLLATE", "error: incomplete input, expected a name @9"},
      {"x IS DISTINCT b", "error: near \"b\": syntax error @14"},
      {"1 'a'", "error: near \"'a'\": syntax error @2"},
      {"a ! b", "error: unrecognized token: \"!\" @2"},
      {"'abc", "error: unrecognized token: \"'abc\" @0"},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_and_render(c.sql), c.expected) << c.sql;
}

TEST(ExprParser, NotWithoutOperatorIsLeftForTheCaller) {
  // "a NOT b": the loop stops before NOT, so the whole text is no expression.
  EXPECT_EQ(expression_and_render("a NOT b"), "error: near \"NOT\": syntax error @2");
}

TEST(ExprParser, ParenthesesCopyTheInnerNodeAtTheSameDepth) {
  auto parsed = parser::parse_expression("(1)", Limits());
  ASSERT_TRUE(parsed);
  // The literal 1 is node 0 and its copy for the parentheses is node 1, which becomes the root
  // with the wider span of all three characters.
  EXPECT_EQ(parsed->ast.exprs().size(), 2u);
  EXPECT_EQ(parsed->root.index, 1u);
  EXPECT_EQ(parsed->ast.expr_span(parsed->root), (Span{0, 3}));
  // The depth stays 1, so redundant parentheses use up none of the expression tree depth limit.
  EXPECT_EQ(parsed->ast.expr_depth(parsed->root), 1u);
}

TEST(ExprParser, SpansCoverOperandsAndConsumedTokens) {
  struct SpanCase {
    std::string_view sql;
    Span span;
  };
  // Spans are half open, start and then one past the end. They reach over trailing keywords and
  // closing parentheses too: a ISNULL is {0, 8}, not just the operand.
  const SpanCase cases[] = {
      {"a + b", {0, 5}},          {"a ISNULL", {0, 8}},        {"x NOT NULL", {0, 10}},
      {"x COLLATE nocase", {0, 16}}, {"x IN (1, 2)", {0, 11}},   {"f(a) OVER w", {0, 11}},
      {"CAST(a AS INT)", {0, 14}}, {"-a", {0, 2}},             {"x BETWEEN 1 AND 2", {0, 17}},
  };
  for (const auto& c : cases) {
    auto parsed = parser::parse_expression(c.sql, Limits());
    ASSERT_TRUE(parsed) << c.sql;
    EXPECT_EQ(parsed->ast.expr_span(parsed->root), c.span) << c.sql;
  }
}

TEST(ExprParser, ParameterNumbering) {
  struct ParamCase {
    std::string_view sql;
    std::vector<std::uint32_t> numbers;
  };
  // A plain ? takes one more than the highest number so far, a new name does the same, and a
  // repeated name gets its old number back. In the first row ?5 lifts the highest from 2 to 5, so
  // the next three get 6, 7 and 8. A $ followed by digits counts as a number, so $3 and ?3 are the
  // same parameter.
  const ParamCase cases[] = {
      {"SELECT ?, ?, ?5, ?, :a, ?", {1, 2, 5, 6, 7, 8}},
      {"SELECT ?1, ?2", {1, 2}},
      {"SELECT ?2, ?", {2, 3}},
      {"SELECT :a, :b, :a", {1, 2, 1}},
      {"SELECT :a, @a, $a", {1, 2, 3}},
      {"SELECT ?5, :x", {5, 6}},
      {"SELECT $3, ?3", {3, 3}},
      {"SELECT ?1_0", {10}},
      {"SELECT ?70, ?70, ?", {70, 70, 71}},
  };
  for (const auto& c : cases) {
    auto parsed = parser::parse_next_statement(c.sql, 0, Limits());
    ASSERT_TRUE(parsed) << c.sql;
    std::vector<std::uint32_t> numbers;
    // Reads the node array and not the tree; nodes are added as the text is parsed, so the numbers
    // come out in source order.
    for (const Expr& e : parsed->ast.exprs()) {
      if (const auto* p = e.as<Expr::Parameter>()) numbers.push_back(p->index);
    }
    EXPECT_EQ(numbers, c.numbers) << c.sql;
  }
  auto parsed = parser::parse_next_statement("SELECT ?70, :a, ?2, $b", 0, Limits());
  ASSERT_TRUE(parsed);
  // The count is the highest number, not how many parameters are written: ?70 leads to 71 for :a,
  // ?2 changes nothing, and $b gets 72.
  EXPECT_EQ(parsed->parameters.count, 72u);
  EXPECT_EQ(parsed->parameters.index_of("?70"), 70u);
  EXPECT_EQ(parsed->parameters.index_of(":a"), 71u);
  EXPECT_EQ(parsed->parameters.index_of("?2"), 2u);
  EXPECT_EQ(parsed->parameters.index_of("$b"), 72u);
}

TEST(ExprParser, ParameterLimits) {
  Limits three;
  three.set(Limit::VariableNumber, 3);
  // A null limits pointer selects the defaults, and an empty message means the text is accepted.
  // An explicit ?N out of range names the range, whose upper end follows the limit. Numbers given
  // out automatically and the $N form report that the number is exceeded: after ?3 with a limit of
  // 3, :a would need 4.
  const struct {
    std::string_view sql;
    const Limits* limits;
    std::string_view message;
  } cases[] = {
      {"SELECT ?0", nullptr, "variable number must be between ?1 and ?32766"},
      {"SELECT ?32767", nullptr, "variable number must be between ?1 and ?32766"},
      {"SELECT ?99999999999", nullptr, "variable number must be between ?1 and ?32766"},
      {"SELECT $0", nullptr, "variable number exceeded"},
      {"SELECT ?4", &three, "variable number must be between ?1 and ?3"},
      {"SELECT ?, ?, ?, ?", &three, "variable number exceeded"},
      {"SELECT ?3, :a", &three, "variable number exceeded"},
      {"SELECT $4", &three, "variable number exceeded"},
      {"SELECT ?3, ?1, ?2", &three, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_of(c.sql, c.limits ? *c.limits : Limits()), c.message) << c.sql;
  }
}

TEST(ExprParser, LiteralLengthLimit) {
  Limits limits;
  // The limit applies to the decoded value, not the source text. 'a''b' decodes to three
  // characters and passes, 'a''''b' decodes to four and fails, and X'010203' passes because its
  // six digits make three bytes.
  limits.set(Limit::Length, 3);
  const struct {
    std::string_view sql;
    bool ok;
  } cases[] = {
      {"SELECT 'abc'", true},   {"SELECT 'abcd'", false},       {"SELECT 'a''b'", true},
      {"SELECT 'a''''b'", false}, {"SELECT X'010203'", true},     {"SELECT X'01020304'", false},
  };
  for (const auto& c : cases) {
    auto parsed = parser::parse_next_statement(c.sql, 0, limits);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.sql;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), "string or blob too big");
      // The literal starts after the 7 characters of "SELECT " and is the last token, so its span
      // ends at the size of the text.
      EXPECT_EQ(parsed.error().span(), (Span{7, static_cast<std::uint32_t>(c.sql.size())}));
      EXPECT_EQ(ParseError(parsed.error()).to_db_error().code(), PrimaryCode::TooBig);
    }
  }
}

TEST(ExprParser, ExpressionTreeDepthLimit) {
  // 999 additions give a tree 1000 deep, the default limit.
  const std::string ok = "SELECT 1" + repeat("+1", 999);
  // The first literal is one level and each addition adds one, so 1000 additions make 1001 levels,
  // one too many.
  const std::string deep = "SELECT 1" + repeat("+1", 1000);
  testing::run_with_big_stack([&] {
    EXPECT_EQ(testing::error_of(ok), "");
    EXPECT_EQ(testing::error_of(deep), "expression tree depth exceeded");
  });
}

TEST(ExprParser, DistinctNameLimit) {
  Limits limits;
  limits.set(Limit::Column, 1);  // 64 distinct names at most
  std::string sql = "SELECT a0";
  // The loop brings the names to a0 up to a63, exactly 64. Repeating a0 adds no new name, while
  // a64 is the 65th.
  for (int i = 1; i < 64; ++i) sql += " + a" + std::to_string(i);
  EXPECT_EQ(testing::error_of(sql + " + a0", limits), "");
  EXPECT_EQ(testing::error_of(sql + " + a64", limits), "distinct identifiers exceeded");
}

TEST(ExprParser, FunctionArgumentLimit) {
  // One argument plus 999 repeats makes 1000, which is accepted; the second call appends the
  // 1001st.
  const std::string args = "1" + repeat(",1", 999);
  EXPECT_EQ(testing::error_of("SELECT f(" + args + ")"), "");
  auto parsed = parser::parse_next_statement("SELECT f(" + args + ",1)", 0, Limits());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "too many function arguments");
  // The span covers only the function name f, not the argument that went over the limit.
  EXPECT_EQ(parsed.error().span(), (Span{7, 8}));
}

TEST(ExprParser, EachParenthesisPairIsOneLevelOfParserDepth) {
  Limits limits;
  limits.set(Limit::ParserDepth, 20);
  // The statement, the SELECT, the result column's expression and each pair
  // of parentheses take one level each.
  int passing = 0;
  // Counts upwards and stops at the first refusal, so passing ends as the largest number of pairs
  // accepted.
  for (int n = 1; n < 30; ++n) {
    const std::string sql = "SELECT " + repeat("(", n) + "1" + repeat(")", n);
    if (testing::error_of(sql, limits).empty()) {
      passing = n;
    } else {
      EXPECT_EQ(testing::error_of(sql, limits), "parser stack depth exceeded") << n;
      break;
    }
  }
  // The bounds leave the exact count open. If a pair cost two levels, at most 10 would fit into 20
  // and the first check would fail; if pairs cost nothing, passing would reach 29 and the second
  // would fail.
  EXPECT_GT(passing, 10);
  EXPECT_LT(passing, 20);
}

TEST(ExprParser, DeepNestingEndsInTheDepthErrorNotAStackOverflow) {
  // Each shape nests through a different construct, and an empty close marks one that has nothing
  // to end. Whichever limit trips first is accepted.
  const struct {
    std::string_view open;
    std::string_view close;
  } shapes[] = {
      {"(", ")"}, {"- ", ""}, {"NOT ", ""}, {"(SELECT ", ")"}, {"f(", ")"}, {"CASE WHEN ", " THEN 1 END"},
      {"1 IN (", ")"}, {"EXISTS (SELECT ", ")"}, {"CAST(", " AS INT)"}, {"x BETWEEN 1 AND ", ""}, {"a.b IS ", ""},
  };
  testing::run_with_big_stack([&] {
    for (const auto& s : shapes) {
      const std::string sql = "SELECT " + repeat(s.open, 100000) + "1" + repeat(s.close, 100000);
      const std::string error = testing::error_of(sql);
      EXPECT_TRUE(error == "parser stack depth exceeded" || error == "expression tree depth exceeded")
          << s.open << ": " << error;
    }
  });
}

TEST(ExprParser, PragmaValueReadsOneWordAsAString) {
  // A single word becomes a string whatever its quoting, so "wal" and [a b] lose their quotes and
  // even SELECT is taken as text. Anything longer is parsed as an expression: f(1) is a call, but
  // on(1) fails at 11 because ON is a keyword and cannot name a function.
  const RenderCase cases[] = {
      {"PRAGMA x = on", "PRAGMA x = 'on'"},
      {"PRAGMA x = FULL", "PRAGMA x = 'FULL'"},
      {"PRAGMA x = \"wal\"", "PRAGMA x = 'wal'"},
      {"PRAGMA x = [a b]", "PRAGMA x = 'a b'"},
      {"PRAGMA x = 'wal'", "PRAGMA x = 'wal'"},
      {"PRAGMA x = -1", "PRAGMA x = (Negate 1)"},
      {"PRAGMA x = 2+3", "PRAGMA x = (Add 2 3)"},
      {"PRAGMA x = f(1)", "PRAGMA x = f(1)"},
      {"PRAGMA x = on(1)", "error: near \"on\": syntax error @11"},
      {"PRAGMA x = SELECT", "PRAGMA x = 'SELECT'"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::parse_and_render(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace qv::sql
