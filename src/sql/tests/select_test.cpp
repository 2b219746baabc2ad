// SELECT statements: cores and VALUES, compounds and the clause-order rule,
// WITH, result columns and aliases, ORDER BY, LIMIT, spans and limits.

#include <gtest/gtest.h>

#include "sql/testing/big_stack.h"
#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::parse_and_render;
using testing::RenderCase;
using testing::repeat;

TEST(SelectParser, Shapes) {
  // The expected text is a normalised form: braces enclose each SELECT, and operators are written
  // before their operands. LIMIT 10, 20 becomes LIMIT 20 OFFSET 10, because the comma form puts
  // the offset first. ASC is the default and is dropped. The uneven rows of VALUES (1), (2, 3) and
  // a HAVING without GROUP BY both get through the parser.
  const RenderCase cases[] = {
      {"SELECT 1", "{SELECT 1}"},
      {"SELECT DISTINCT a FROM t", "{SELECT DISTINCT a FROM t}"},
      {"SELECT ALL a FROM t", "{SELECT ALL a FROM t}"},
      {"VALUES (1, 2), (3)", "{VALUES (1, 2), (3)}"},
      {"SELECT a FROM t WHERE b GROUP BY a, c HAVING count(*) > 1 ORDER BY a LIMIT 5",
       "{SELECT a FROM t WHERE b GROUP BY a, c HAVING (Greater count(*) 1) ORDER BY a LIMIT 5}"},
      {"SELECT count(*) FROM t HAVING count(*) > 1", "{SELECT count(*) FROM t HAVING (Greater count(*) 1)}"},
      {"SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 5", "{SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 5}"},
      {"SELECT 1 UNION ALL SELECT 2 INTERSECT SELECT 3 EXCEPT SELECT 4",
       "{SELECT 1 UNION ALL SELECT 2 INTERSECT SELECT 3 EXCEPT SELECT 4}"},
      {"VALUES (1) UNION SELECT 2 ORDER BY 1", "{VALUES (1) UNION SELECT 2 ORDER BY 1}"},
      {"SELECT 1 LIMIT 10, 20", "{SELECT 1 LIMIT 20 OFFSET 10}"},
      {"SELECT 1 LIMIT 10 OFFSET 20", "{SELECT 1 LIMIT 10 OFFSET 20}"},
      {"SELECT 1 AS one, 2 two, 3 'three', 4 \"four\"", "{SELECT 1 AS one, 2 two, 3 \"three\", 4 \"four\"}"},
      {"SELECT a key, b first, c nulls", "{SELECT a key, b first, c nulls}"},
      {"SELECT *, t.* FROM t", "{SELECT *, t.* FROM t}"},
      {"SELECT x WINDOW w AS (ORDER BY y)", "{SELECT x WINDOW w AS (ORDER BY y)}"},
      {"SELECT x FROM t WINDOW w AS (PARTITION BY a), v AS (w ORDER BY b)",
       "{SELECT x FROM t WINDOW w AS (PARTITION BY a), v AS (w ORDER BY b)}"},
      {"SELECT x FROM t WINDOW v AS w", "{SELECT x FROM t WINDOW v AS w}"},
      {"SELECT a FROM t ORDER BY a COLLATE nocase DESC NULLS LAST, b ASC NULLS FIRST, c",
       "{SELECT a FROM t ORDER BY (Collate a nocase) DESC NULLS LAST, b NULLS FIRST, c}"},
      {"VALUES (1), (2, 3)", "{VALUES (1), (2, 3)}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

TEST(SelectParser, WithClauses) {
  // Each nested query is rendered in braces of its own, with its own ORDER BY and LIMIT inside. A
  // bad column list is reported at its opening parenthesis, offset 6, not at the token that breaks
  // it. A WITH that no statement follows is reported at the WITH, offset 0.
  const RenderCase cases[] = {
      {"WITH c(a) AS MATERIALIZED (SELECT 1) SELECT a FROM c",
       "{WITH c(a) AS MATERIALIZED {SELECT 1} SELECT a FROM c}"},
      {"WITH RECURSIVE c AS NOT MATERIALIZED (SELECT 1), d AS (VALUES (2)) SELECT * FROM c, d",
       "{WITH RECURSIVE c AS NOT MATERIALIZED {SELECT 1}, d AS {VALUES (2)} SELECT * FROM c, d}"},
      {"WITH a AS (WITH b AS (SELECT 1) SELECT * FROM b) SELECT * FROM a",
       "{WITH a AS {WITH b AS {SELECT 1} SELECT * FROM b} SELECT * FROM a}"},
      {"WITH c AS (SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 1) SELECT 3",
       "{WITH c AS {SELECT 1 UNION SELECT 2 ORDER BY 1 LIMIT 1} SELECT 3}"},
      {"WITH c AS NOT (SELECT 1) SELECT 1", "error: near \"NOT\": syntax error @10"},
      {"WITH c() AS (SELECT 1) SELECT 1", "error: near \"(\": syntax error @6"},
      {"WITH c(SELECT 1) SELECT 1", "error: near \"(\": syntax error @6"},
      {"WITH c AS (SELECT 1)", "error: near \"WITH\": syntax error @0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

TEST(SelectParser, Failures) {
  // A misplaced ORDER BY or LIMIT is reported at offset 0, and only after the next core has
  // parsed, so the misspelt SELEC at 26 wins over the clause order. If several clauses are
  // misplaced, the one before the last operator is named: ORDER BY before INTERSECT, not the
  // earlier LIMIT before UNION. Whether a trailing clause is allowed depends on the last core:
  // after VALUES it is a syntax error, after SELECT it is fine. Incomplete input is placed at the
  // end of the text, such as 6 for a lone SELECT.
  const RenderCase cases[] = {
      {"SELECT 1 ORDER BY 1 UNION SELECT 2", "error: ORDER BY clause should come after UNION not before @0"},
      {"SELECT 1 LIMIT 1 UNION ALL SELECT 2", "error: LIMIT clause should come after UNION ALL not before @0"},
      {"SELECT 1 ORDER BY 1 LIMIT 1 EXCEPT SELECT 2",
       "error: ORDER BY clause should come after EXCEPT not before @0"},
      {"SELECT 1 LIMIT 1 UNION SELECT 2 ORDER BY 1 INTERSECT SELECT 3",
       "error: ORDER BY clause should come after INTERSECT not before @0"},
      {"SELECT 1 ORDER BY 1 UNION SELEC 2", "error: near \"SELEC\": syntax error @26"},
      {"VALUES (1),(2) ORDER BY 1", "error: near \"ORDER\": syntax error @15"},
      {"SELECT 1 UNION VALUES (2) LIMIT 1", "error: near \"LIMIT\": syntax error @26"},
      {"VALUES ()", "error: near \")\": syntax error @8"},
      {"SELECT * AS x", "error: near \"AS\": syntax error @9"},
      {"SELECT a FROM t ORDER BY a NULLS", "error: incomplete input, expected LAST @32"},
      {"SELECT a FROM t ORDER a", "error: near \"a\": syntax error @22"},
      {"SELECT a FROM t GROUP", "error: incomplete input, expected BY @21"},
      {"SELECT", "error: incomplete input, expected an expression @6"},
      {"SELECT 1 AS", "error: incomplete input, expected a name @11"},
      {"SELECT 1 FROM t WHERE a HAVING b GROUP BY a", "error: near \"GROUP\": syntax error @33"},
      {"SELECT 1 WINDOW", "error: incomplete input, expected a name @15"},
      {"SELECT 1 2", "error: near \"2\": syntax error @9"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

TEST(SelectParser, AliasesRecordWhetherAsWasWritten) {
  auto parsed = parser::parse_next_statement("SELECT 1 AS one, 1 one, 1 'one', 2", 0, Limits());
  ASSERT_TRUE(parsed);
  // The statement holds only an id; the select and its cores live in the tree and are looked up
  // there.
  const Select& s = parsed->ast.select(parsed->statement.as<ParsedStatement::Select>()->select);
  const auto& columns = std::get<SelectBody::Select>(parsed->ast.core(s.first).body.value).columns;
  // Stops the test before the indexing below if the column count is off.
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_TRUE(columns[0].alias_was_explicit);
  EXPECT_FALSE(columns[1].alias_was_explicit);
  // A string literal works as an alias without AS, and counts as implicit just like the bare name.
  EXPECT_FALSE(columns[2].alias_was_explicit);
  EXPECT_EQ(parsed->ast.folded(*columns[0].alias), "one");
  EXPECT_EQ(parsed->ast.folded(*columns[1].alias), "one");
  // No alias at all is an empty optional, so the flag says nothing about this column.
  EXPECT_FALSE(columns[3].alias);
}

TEST(SelectParser, SpansReachTheNextToken) {
  const std::string_view sql = "SELECT a  , b /* c */ FROM t  UNION SELECT 2 ;";
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  ASSERT_TRUE(parsed);
  const Select& s = parsed->ast.select(parsed->statement.as<ParsedStatement::Select>()->select);
  // The statement reaches to the semicolon at 45 and takes in the space before it.
  EXPECT_EQ(s.span, (Span{0, 45}));
  const SelectCore& first = parsed->ast.core(s.first);
  // The first core ends where UNION starts, at 30, so it includes the two spaces after t at 27.
  EXPECT_EQ(first.span, (Span{0, 30}));
  const auto& columns = std::get<SelectBody::Select>(first.body.value).columns;
  // The column a sits at 7, and its span runs over two spaces to the comma at 10.
  EXPECT_EQ(columns[0].span, (Span{7, 10}));
  // A column that follows a consumed comma starts where the comma ended: the
  // next token has not been scanned when the start is noted.
  EXPECT_EQ(columns[1].span, (Span{11, 22}));
  // The second core starts at its own SELECT, at 36, and leaves out the operator at 30.
  EXPECT_EQ(parsed->ast.core(s.compounds[0].second).span, (Span{36, 45}));
  // One past the semicolon, where parsing of a following statement would resume.
  EXPECT_EQ(parsed->next, 46u);
}

TEST(SelectParser, CompoundLimit) {
  const std::string cores500 = "SELECT 1" + repeat(" UNION SELECT 1", 500);
  // The limit counts the operators and not the cores: 500 UNIONs join 501 SELECTs and still pass.
  EXPECT_EQ(testing::error_of(cores500), "");
  auto parsed = parser::parse_next_statement(cores500 + " UNION SELECT 1", 0, Limits());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "too many terms in compound SELECT");
  // The added text starts with a space and "UNION ", 7 characters, so the error points at the
  // SELECT that is one too many: 7508 + 7 = 7515.
  EXPECT_EQ(parsed.error().span(), Span::at(cores500.size() + 7));

  Limits none;
  // Zero is a real limit and does not mean unlimited: a single UNION already fails, while a plain
  // SELECT has no operator to count and passes.
  none.set(Limit::CompoundSelect, 0);
  EXPECT_EQ(testing::error_of("SELECT 1 UNION SELECT 2", none), "too many terms in compound SELECT");
  EXPECT_EQ(testing::error_of("SELECT 1", none), "");
}

TEST(SelectParser, ResultColumnLimit) {
  // One column plus 1999 more makes 2000, the largest number that passes.
  const std::string columns = "SELECT 1" + repeat(", 1", 1999);
  EXPECT_EQ(testing::error_of(columns), "");
  auto parsed = parser::parse_next_statement(columns + ", 7", 0, Limits());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "too many columns in result set");
  // The text is 6005 characters long, so the added comma is at 6005 and the error at 6006,
  // directly after it. The 7 itself is at 6007: as with column spans, the start is noted before
  // the next token is scanned.
  EXPECT_EQ(parsed.error().span(), Span::at(columns.size() + 1));
}

TEST(SelectParser, NestedQueriesPassTheDepthGuard) {
  Limits limits;
  limits.set(Limit::ParserDepth, 12);
  int passing = 0;
  // Nests one level deeper each round until the parser gives up, and keeps the last depth that
  // parsed. The first failure must be the depth error and nothing else.
  for (int n = 1; n < 20; ++n) {
    const std::string sql = repeat("SELECT (", n) + "1" + repeat(")", n);
    const std::string error = testing::error_of(sql, limits);
    if (!error.empty()) {
      EXPECT_EQ(error, "parser stack depth exceeded");
      break;
    }
    passing = n;
  }
  EXPECT_GT(passing, 2);
  // Also fails if the guard never fires, because passing would then be 19. The two bounds accept 3
  // to 11, so the test does not depend on the exact number of levels one nested query takes.
  EXPECT_LT(passing, 12);
}

TEST(SelectParser, CountsEverySelectParse) {
  const Limits limits;
  Parser parser("SELECT (SELECT 1), EXISTS (SELECT 2) FROM (SELECT 3) WHERE a IN (SELECT 4)", 0, limits);
  ASSERT_TRUE(parser.parse_statement());
  // The outer SELECT plus the four numbered ones: a scalar subquery, EXISTS, a FROM item and the
  // right side of IN.
  EXPECT_EQ(parser.selects(), 5u);
}

}  // namespace
}  // namespace qv::sql
