// DROP and ALTER TABLE: the four object kinds, the eight actions, the byte
// offsets of added clauses and the deferred CHECK-subquery failure.

#include <gtest/gtest.h>

#include "sql/tests/grammar_test_support.h"

namespace qv::sql {
namespace {

using testing::parse_and_render;
using testing::RenderCase;

// Rendering gives one canonical spelling, so optional words come back filled in: ADD b INT prints
// as ADD COLUMN b type=INT. DROP pos means a column, since dropping a constraint needs its
// keyword. A subquery in the CHECK of an added column does not fail the parse; its message is kept
// with the action as deferred.
TEST(AlterDropParser, Statements) {
  // Offsets after @ are bytes with the end exclusive: in ADD CHECK (a > 0); the clause runs from
  // 18 up to the semicolon at 31. For SET NOT NULL the span opens right after SET, so the short
  // form gives 25-35 with the blanks on both sides. ON CONFLICT lies within the span but is not
  // printed.
  const RenderCase cases[] = {
      {"DROP TABLE IF EXISTS main.t", "DROP TABLE IF EXISTS main.t"},
      {"DROP INDEX i", "DROP INDEX i"},
      {"DROP VIEW v", "DROP VIEW v"},
      {"DROP TRIGGER IF EXISTS s.tr", "DROP TRIGGER IF EXISTS s.tr"},
      {"ALTER TABLE t RENAME TO u", "ALTER TABLE t RENAME TO u"},
      {"ALTER TABLE main.t RENAME a TO b", "ALTER TABLE main.t RENAME COLUMN a TO b"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "ALTER TABLE t RENAME COLUMN a TO b"},
      {"ALTER TABLE t ADD b INT", "ALTER TABLE t ADD COLUMN b type=INT"},
      {"ALTER TABLE t ADD COLUMN b INT NOT NULL DEFAULT 0", "ALTER TABLE t ADD COLUMN b type=INT NOT NULL DEFAULT 0"},
      {"ALTER TABLE t ADD COLUMN c INT CHECK (c IN (SELECT 1))",
       "ALTER TABLE t ADD COLUMN c type=INT CHECK((In c {SELECT 1})) "
       "deferred=\"subqueries prohibited in CHECK constraints\""},
      {"ALTER TABLE t ADD CONSTRAINT pos CHECK (a > 0) ON CONFLICT IGNORE",
       "ALTER TABLE t ADD CONSTRAINT pos CHECK((Greater a 0)) @18-65"},
      {"ALTER TABLE t ADD CHECK (a > 0);", "ALTER TABLE t ADD CHECK((Greater a 0)) @18-31"},
      {"ALTER TABLE t DROP CONSTRAINT pos", "ALTER TABLE t DROP CONSTRAINT pos"},
      {"ALTER TABLE t DROP pos", "ALTER TABLE t DROP COLUMN pos"},
      {"ALTER TABLE t DROP COLUMN pos", "ALTER TABLE t DROP COLUMN pos"},
      {"ALTER TABLE t ALTER COLUMN c SET NOT NULL ON CONFLICT REPLACE",
       "ALTER TABLE t ALTER COLUMN c SET NOT NULL @32-61"},
      {"ALTER TABLE t ALTER c SET NOT NULL ;", "ALTER TABLE t ALTER COLUMN c SET NOT NULL @25-35"},
      {"ALTER TABLE t ALTER c DROP NOT NULL", "ALTER TABLE t ALTER COLUMN c DROP NOT NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

// The number after @ is the start of the offending token, or the length of the text when input
// runs out, so DROP alone gives 4. ADD CHECK rejects a subquery at once and points at the start of
// its expression, 25, not at the subquery at 30.
TEST(AlterDropParser, Failures) {
  const RenderCase cases[] = {
      {"DROP VIRTUAL TABLE t", "error: near \"VIRTUAL\": syntax error @5"},
      {"DROP TABLE IF t", "error: near \"t\": syntax error @14"},
      {"DROP", "error: incomplete input, expected TABLE, INDEX, VIEW, or TRIGGER @4"},
      {"ALTER t RENAME TO u", "error: near \"t\": syntax error @6"},
      {"ALTER TABLE t", "error: incomplete input, expected RENAME, ADD, DROP, or ALTER @13"},
      {"ALTER TABLE t RENAME a b", "error: near \"b\": syntax error @23"},
      {"ALTER TABLE t ADD CHECK (a IN (SELECT 1))", "error: subqueries prohibited in CHECK constraints @25"},
      {"ALTER TABLE t ADD CONSTRAINT u UNIQUE (a)", "error: near \"UNIQUE\": syntax error @31"},
      {"ALTER TABLE t ALTER COLUMN c NOT NULL", "error: near \"NOT\": syntax error @29"},
      {"ALTER TABLE t ALTER COLUMN c SET NULL", "error: near \"NULL\": syntax error @33"},
      {"ALTER TABLE t ADD CHECK (a) ON CONFLICT", "error: incomplete input, expected ROLLBACK, ABORT, FAIL, IGNORE, or REPLACE @39"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << c.sql;
}

// After the COLUMN keyword the span starts at the keyword's end, 24, and takes in both blanks
// before b. Without the keyword it starts at the name itself, 19.
TEST(AlterDropParser, AddColumnSpanStartsAfterColumnOrAtTheName) {
  const struct {
    std::string_view sql;
    Span span;
  } cases[] = {
      {"ALTER TABLE t ADD COLUMN  b INT", {24, 31}},
      {"ALTER TABLE t ADD  b INT", {19, 24}},
  };
  for (const auto& c : cases) {
    auto parsed = parser::parse_next_statement(c.sql, 0, Limits());
    ASSERT_TRUE(parsed) << c.sql;
    const auto& action = parsed->statement.as<ParsedStatement::AlterTable>()->action;
    EXPECT_EQ(std::get<AlterAction::AddColumn>(action.value).column.span, c.span) << c.sql;
  }
}

// The parse succeeds although the CHECK holds a subquery. Both flags must be down again
// afterwards, or the leniency would carry over to what the same parser reads next.
TEST(AlterDropParser, CheckSubqueryPermissionDoesNotOutliveAddColumn) {
  const Limits limits;
  Parser parser("ALTER TABLE t ADD COLUMN c CHECK ((SELECT 1))", 0, limits);
  ASSERT_TRUE(parser.parse_statement());
  EXPECT_FALSE(parser.check_subqueries_allowed());
  EXPECT_FALSE(parser.check_subquery_seen());
}

}  // namespace
}  // namespace qv::sql
