// The FROM clause: join operators, constraints and their placement rules,
// table-valued calls, index hints, subqueries and parenthesised joins.

#include <gtest/gtest.h>

#include "sql/testing/big_stack.h"
#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::parse_and_render;
using testing::RenderCase;

// Wraps the clause in a whole SELECT, because the parser entry used here takes statements, then
// peels that wrapper off the rendering. An error text does not start with the prefix and comes
// back whole. Its offset counts from the start of the full statement, where the clause begins at
// byte 14.
std::string from_of(std::string_view clause) {
  std::string rendered = parse_and_render("SELECT * FROM " + std::string(clause));
  const std::string prefix = "{SELECT * FROM ";
  // A backwards search from position 0 can match only at the start, so this is a prefix test. It
  // also guards back(), which must not be called on an empty string.
  if (rendered.rfind(prefix, 0) == 0 && rendered.back() == '}') {
    // The final 1 is the closing brace: "{SELECT * FROM a, b}" has 20 characters, and 20 - 15 - 1
    // leaves the 4 of "a, b".
    return rendered.substr(prefix.size(), rendered.size() - prefix.size() - 1);
  }
  return rendered;
}

// The rendering is normalised: INNER and OUTER disappear, an alias gains its AS, and parentheses
// around a single table vanish. A parenthesised join stays a plain group when it comes first
// without an alias, but turns into a nested SELECT * when it has an alias or stands right of a
// join operator. The last case shows both forms at once.
TEST(FromParser, JoinsAndConstraints) {
  const RenderCase cases[] = {
      {"a, b", "a, b"},
      {"a JOIN b", "a JOIN b"},
      {"a INNER JOIN b", "a JOIN b"},
      {"a NATURAL LEFT OUTER JOIN b", "a NATURAL LEFT JOIN b"},
      {"a NATURAL JOIN b", "a NATURAL JOIN b"},
      {"a RIGHT JOIN b FULL OUTER JOIN c CROSS JOIN d", "a RIGHT JOIN b FULL JOIN c CROSS JOIN d"},
      {"a JOIN b USING (x, y)", "a JOIN b USING (x, y)"},
      {"a, b ON a.x = b.x", "a, b ON (Equal a.x b.x)"},
      {"a CROSS JOIN b ON 1", "a CROSS JOIN b ON 1"},
      {"a LEFT JOIN b ON a.x = b.x JOIN c USING (z)", "a LEFT JOIN b ON (Equal a.x b.x) JOIN c USING (z)"},
      {"main.t AS x INDEXED BY i", "main.t AS x INDEXED BY i"},
      {"t NOT INDEXED", "t NOT INDEXED"},
      {"t x", "t AS x"},
      {"f()", "f()"},
      {"f(1, 2) AS g", "f(1, 2) AS g"},
      {"f", "f"},
      {"(SELECT 1) s", "{SELECT 1} AS s"},
      {"(WITH c AS (SELECT 1) SELECT * FROM c)", "{WITH c AS {SELECT 1} SELECT * FROM c}"},
      {"(VALUES (1))", "{VALUES (1)}"},
      {"((SELECT 1))", "{SELECT 1}"},
      {"(a)", "a"},
      {"(a JOIN b) JOIN c", "(a JOIN b) JOIN c"},
      {"c JOIN (a JOIN b)", "c JOIN {nested SELECT * FROM a JOIN b}"},
      {"(a JOIN b) AS j", "{nested SELECT * FROM a JOIN b} AS j"},
      {"(a, b) AS j, c", "{nested SELECT * FROM a, b} AS j, c"},
      {"(a JOIN (b JOIN c)) JOIN d", "(a JOIN {nested SELECT * FROM b JOIN c}) JOIN d"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_of(c.sql), c.expected) << c.sql;
}

// Input that stops early is reported at the end of the text: "a INNER" has 7 bytes, so 14 + 7 =
// 21. A constraint on a NATURAL join is reported at the right-hand table, not at ON or USING: b is
// byte 15 of the clause, giving 29. A missing JOIN is reported at the keyword in "a NATURAL b" but
// at the following name in "a LEFT b".
TEST(FromParser, Failures) {
  const RenderCase cases[] = {
      {"a ON a.x = 1", "error: a JOIN clause is required before ON @16"},
      {"a USING (x)", "error: a JOIN clause is required before USING @16"},
      {"a NATURAL JOIN b ON a.x = b.x", "error: unsupported: a NATURAL join may not have ON or USING @29"},
      {"a NATURAL JOIN b USING (x)", "error: unsupported: a NATURAL join may not have ON or USING @29"},
      {"a JOIN b USING ()", "error: near \")\": syntax error @30"},
      {"a OUTER JOIN b", "error: near \"OUTER\": syntax error @16"},
      {"a NATURAL b", "error: near \"NATURAL\": syntax error @16"},
      {"a LEFT b", "error: near \"b\": syntax error @21"},
      {"a INNER", "error: incomplete input, expected JOIN @21"},
      {"()", "error: near \")\": syntax error @15"},
      {"t INDEXED BY i AS x", "error: near \"AS\": syntax error @29"},
      {"t INDEXED i", "error: near \"i\": syntax error @24"},
      {"(SELECT 1", "error: incomplete input, expected ) @23"},
      {"main.", "error: incomplete input, expected a name @19"},
      {"main.(", "error: near \"(\": syntax error @19"},
      {"main.ON", "error: near \"ON\": syntax error @19"},
      {"a JOIN b ON x DO", "error: near \"DO\": syntax error @28"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_of(c.sql), c.expected) << c.sql;
}

TEST(FromParser, ItemSpansExcludeJoinKeywordsAndConstraints) {
  // In this text FROM ends at 13, LEFT starts at 22, b is at 32 and ON at 34, so the blanks before
  // LEFT and before ON belong to the item in front of them.
  const std::string_view sql = "SELECT * FROM a AS x  LEFT JOIN b ON 1 WHERE 1";
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  ASSERT_TRUE(parsed);
  const auto& terms = parsed->ast.from_terms();
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].span, (Span{13, 22}));  // from the end of FROM: nothing was scanned past it
  EXPECT_EQ(terms[1].span, (Span{32, 34}));
  // The operator is stored on the right-hand term: terms[1] carries the LEFT that joins it to
  // terms[0].
  EXPECT_EQ(terms[1].join, JoinOperator::Left);
}

TEST(FromParser, NestedJoinSelectCarriesTheItemSpanAndInnerIds) {
  auto parsed = parser::parse_next_statement("SELECT * FROM c JOIN (a JOIN b) AS j", 0, Limits());
  ASSERT_TRUE(parsed);
  const Ast& ast = parsed->ast;
  // Nodes refer to each other by id, so each step goes back through the Ast: statement to select,
  // select to its first core, core to its FROM items.
  const Select& outer = ast.select(parsed->statement.as<ParsedStatement::Select>()->select);
  const auto& from = std::get<SelectBody::Select>(ast.core(outer.first).body.value).from;
  ASSERT_EQ(from.size(), 2u);
  const FromTerm& wrapped = ast.from_term(from[1]);
  const auto* sub = std::get_if<FromSource::Subquery>(&wrapped.source.value);
  ASSERT_NE(sub, nullptr);
  const Select& nested = ast.select(sub->select);
  EXPECT_TRUE(nested.nested_from);
  EXPECT_EQ(nested.span, wrapped.span);
  const auto& inner = std::get<SelectBody::Select>(ast.core(nested.first).body.value);
  ASSERT_EQ(inner.from.size(), 2u);
  EXPECT_EQ(ast.from_term(inner.from[1]).join, JoinOperator::Inner);
  // The parentheses hold no column list, so this star is supplied by the parser for the wrapping
  // select.
  EXPECT_EQ(ast.expr(inner.columns[0].expr).kind(), Expr::Kind::Star);
}

// A parenthesised FROM list nests like an expression operand: deep nesting
// ends in the depth error rather than exhausting the stack.
TEST(FromParser, ParenthesisedListsRaiseTheParserDepth) {
  Limits limits;
  limits.set(Limit::ParserDepth, 10);
  std::string open;
  std::string close;
  int passing = 0;
  // Adds one pair of parentheses per round until the parser refuses. The break comes before the
  // assignment to passing, which therefore keeps the last depth that parsed.
  for (int n = 1; n < 15; ++n) {
    open += "(";
    close += ")";
    const std::string error = testing::error_of("SELECT * FROM " + open + "t" + close, limits);
    if (!error.empty()) {
      EXPECT_EQ(error, "parser stack depth exceeded");
      break;
    }
    passing = n;
  }
  // Results from 4 to 9 are accepted, so the exact cost of one level is not pinned. A limit
  // without effect would leave passing at 14 and fail the second check.
  EXPECT_GT(passing, 3);
  EXPECT_LT(passing, 10);

  // No limits are passed here, so the default depth limit has to stop the parser.
  testing::run_with_big_stack([] {
    const std::string deep = "SELECT * FROM " + std::string(200000, '(') + "t" + std::string(200000, ')');
    EXPECT_EQ(testing::error_of(deep), "parser stack depth exceeded");
  });
}

}  // namespace
}  // namespace qv::sql
