// CREATE-time checks: names in use, collations, indexable tables, constant
// defaults, trigger-body targets and what stored expressions may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/testing/schema_fixture.h"
#include "sql/bind/binding.h"
#include "sql/parser.h"
#include "sql/schema_expr/predicates.h"
#include "sql/tests/schema_checks_support.h"

namespace qv::sql {
namespace {

using testing::creation_error;

// Holds one object of each kind a new name can collide with, plus a table that lives in temp
// alone. The snapshot is built on the first call and handed out as const, so the tests share it
// without affecting one another.
const CatalogSnapshot& schema() {
  static const CatalogSnapshot snapshot = qv::testing::catalog_from_sql({
      "CREATE TABLE t(x, y)",
      "CREATE INDEX t_x ON t(x)",
      "CREATE VIEW v AS SELECT x FROM t",
      "CREATE TEMP TABLE tt(a)",
  });
  return snapshot;
}

struct Case {
  const char* sql;
  const char* error;  // "" when the statement passes
};

// Each case gets its own parse and binder, and nothing is added to the catalog. That is why the
// lists can create g or i again and again without a name clash.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(creation_error(schema(), c.sql), c.error) << c.sql;
}

TEST(SchemaChecks, NamesInUseAndIndexTargets) {
  // An index name is checked before its target, so "INDEX t ON t" reports the table t. An index
  // without a qualifier belongs to main, which is why tt, present in temp, is reported as main.tt.
  // With temp.i the target is looked up in temp: t is missing there but exists in main and gets
  // the TEMP message, while nosuch exists in neither and is a plain missing table.
  expect_cases({
      {"CREATE TABLE v(x)", "view v already exists"},
      {"CREATE TABLE T(x)", "table T already exists"},
      {"CREATE TABLE t_x(x)", "there is already an index named t_x"},
      {"CREATE TABLE fresh(x)", ""},
      {"CREATE INDEX t ON t(x)", "table t already exists"},
      {"CREATE INDEX i ON sqlite_master(name)", "table sqlite_master may not be indexed"},
      {"CREATE INDEX i ON SQLite_Schema(name)", "table SQLite_Schema may not be indexed"},
      {"CREATE INDEX i ON nosuch(x)", "no such table: main.nosuch"},
      {"CREATE INDEX temp.i ON t(x)", "cannot create a TEMP index on non-TEMP table \"t\""},
      {"CREATE INDEX temp.i ON nosuch(x)", "no such table: temp.nosuch"},
      {"CREATE INDEX i ON tt(a)", "no such table: main.tt"},
  });
}

TEST(SchemaChecks, IndexExpressionsAndPartialIndexes) {
  // Key expressions and the WHERE filter follow different rules for qualified names: t.x + 1 is
  // refused as a key, t.y > 0 passes as a filter. Both refuse subqueries, parameters and random().
  // An IN with a value list is no subquery and passes. The collation is looked up inside
  // parentheses as well as directly on the column.
  expect_cases({
      {"CREATE INDEX i ON t(x COLLATE nosuch)", "no such collation sequence: nosuch"},
      {"CREATE INDEX i ON t((x COLLATE nosuch))", "no such collation sequence: nosuch"},
      {"CREATE INDEX i ON t(x COLLATE nocase)", ""},
      {"CREATE INDEX i ON t(lower(x))", ""},
      {"CREATE INDEX i ON t(t.x + 1)", "the \".\" operator prohibited in index expressions"},
      {"CREATE INDEX i ON t(x + (SELECT 1))", "subqueries prohibited in index expressions"},
      {"CREATE INDEX i ON t(x + random())", "non-deterministic functions prohibited in index expressions"},
      {"CREATE INDEX i ON t(x + ?)", "parameters prohibited in index expressions"},
      {"CREATE INDEX i ON t(nosuch + 1)", "no such column: nosuch"},
      {"CREATE INDEX i ON t(x) WHERE y > random()",
       "non-deterministic functions prohibited in partial index WHERE clauses"},
      {"CREATE INDEX i ON t(x) WHERE y > ?1", "parameters prohibited in partial index WHERE clauses"},
      {"CREATE INDEX i ON t(x) WHERE EXISTS (SELECT 1)", "subqueries prohibited in partial index WHERE clauses"},
      {"CREATE INDEX i ON t(x) WHERE t.y > 0", ""},
      {"CREATE INDEX i ON t(x) WHERE y IN (1, 2)", ""},
  });
}

// A date and time call is a function of its arguments as far as the schema
// goes: one that reads the clock is accepted here and refused when a row is
// written. The CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP keywords are
// refused in every stored expression but CHECK.
TEST(SchemaChecks, ClockReadingDateAndTimeCalls) {
  // The arguments do not change the outcome: date('now'), julianday() and date(x) all pass, and
  // the case of 'LocalTime' does not matter. A bare 'now' compared with y is just a string.
  expect_cases({
      {"CREATE INDEX i ON t(date('now'))", ""},
      {"CREATE INDEX i ON t(julianday())", ""},
      {"CREATE INDEX i ON t(datetime(x, 'LocalTime'))", ""},
      {"CREATE INDEX i ON t(unixepoch(x, 'utc'))", ""},
      {"CREATE INDEX i ON t(strftime('%Y', 'now'))", ""},
      {"CREATE INDEX i ON t(CURRENT_TIMESTAMP)", "non-deterministic functions prohibited in index expressions"},
      {"CREATE INDEX i ON t(x) WHERE y < time('now', '-1 day')", ""},
      {"CREATE TABLE g(a, b AS (date('now')))", ""},
      {"CREATE TABLE g(a, b AS (a || CURRENT_DATE))", "non-deterministic functions prohibited in generated columns"},
      // Deterministic uses stay allowed.
      {"CREATE INDEX i ON t(date(x))", ""},
      {"CREATE INDEX i ON t(strftime('%Y', x))", ""},
      {"CREATE INDEX i ON t(datetime(x, '+1 day'))", ""},
      {"CREATE INDEX i ON t(timediff(x, y))", ""},
      {"CREATE INDEX i ON t(x) WHERE y = 'now'", ""},
      {"CREATE TABLE g(a, b AS (date(a, 'start of month')))", ""},
      // CHECK constraints may read the clock.
      {"CREATE TABLE g(a CHECK (a < date('now')))", ""},
      {"CREATE TABLE g(a CHECK (a < CURRENT_TIMESTAMP))", ""},
  });
}

TEST(SchemaChecks, TableExpressionsAndDefaults) {
  // CHECK is the most lenient place: it takes random(), the table's own qualified name and even an
  // unknown collation, but no subquery or parameter. Only the new table is in scope, so t.x fails
  // inside g although t exists in the catalog. For a default, "constant" means free of columns,
  // parameters, subqueries and window calls, not repeatable, so random() passes. The value list in
  // 1 IN (1, 2) passes and 1 IN (SELECT 1) does not. The message spells the column as declared,
  // [C] and not [c].
  expect_cases({
      {"CREATE TABLE g(x CHECK (x > random()))", ""},
      {"CREATE TABLE g(x CHECK (x IN (SELECT 1)))", "subqueries prohibited in CHECK constraints"},
      {"CREATE TABLE g(x, CHECK (g.x > 0))", ""},
      {"CREATE TABLE g(x CHECK (x > ?1))", "parameters prohibited in CHECK constraints"},
      {"CREATE TABLE g(x CHECK (x COLLATE nosuch > 0))", ""},
      {"CREATE TABLE g(x CHECK (nosuch > 0))", "no such column: nosuch"},
      {"CREATE TABLE g(x CHECK (t.x > 0))", "no such column: t.x"},
      {"CREATE TABLE g(a, b AS (g.a))", "the \".\" operator prohibited in generated columns"},
      {"CREATE TABLE g(a, b AS (a + random()))", "non-deterministic functions prohibited in generated columns"},
      {"CREATE TABLE g(a, b AS (EXISTS (SELECT 1)))", "subqueries prohibited in generated columns"},
      {"CREATE TABLE g(a, b AS (a * 2) STORED)", ""},
      {"CREATE TABLE g(a AS (1))", "must have at least one non-generated column"},
      {"CREATE TABLE g(a AS (1), b AS (2))", "must have at least one non-generated column"},
      {"CREATE TABLE g(c DEFAULT (random()))", ""},
      {"CREATE TABLE g(c DEFAULT (1 + 2))", ""},
      {"CREATE TABLE g(c DEFAULT (1 IN (1, 2)))", ""},
      {"CREATE TABLE g(c DEFAULT (c + 1))", "default value of column [c] is not constant"},
      {"CREATE TABLE g(c DEFAULT (?))", "default value of column [c] is not constant"},
      {"CREATE TABLE g(c DEFAULT ((SELECT 1)))", "default value of column [c] is not constant"},
      {"CREATE TABLE g(c DEFAULT (1 IN (SELECT 1)))", "default value of column [c] is not constant"},
      {"CREATE TABLE g(C DEFAULT (count(*) OVER ()))", "default value of column [C] is not constant"},
      {"CREATE TABLE g(c COLLATE nosuch)", "no such collation sequence: nosuch"},
      {"CREATE TABLE g(c COLLATE NoCase)", ""},
  });
}

TEST(SchemaChecks, RegisteredCollationsResolve) {
  const std::vector<RegisteredCollation> mine = {{"mine", Collation::custom(1)}};
  // Registered names match without regard to case, so MINE finds "mine".
  EXPECT_EQ(creation_error(schema(), "CREATE INDEX i ON t(x COLLATE MINE)", mine), "");
  EXPECT_EQ(creation_error(schema(), "CREATE TABLE g(c COLLATE mine)", mine), "");
  // The same statement without the list fails: a registration lasts for one call and does not leak
  // into later binders.
  EXPECT_EQ(creation_error(schema(), "CREATE TABLE g(c COLLATE mine)"), "no such collation sequence: mine");
}

TEST(SchemaChecks, NameInUseCarriesTheNameSpan) {
  const std::string sql = "CREATE TABLE main.v(x)";
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  ASSERT_TRUE(parsed);
  const auto& create = *parsed->statement.as<ParsedStatement::CreateTable>();
  Binding binder(schema(), parsed->ast, default_authorizer());
  // The folded name is used for the lookup and create.name supplies the spelling and the position.
  const ParseError error = binder.ensure_name_is_free("main", "v", create.name);
  EXPECT_EQ(error.message(), "view v already exists");
  // The search starts at the dot, offset 17, and finds v at 18. The span must begin at the name
  // itself, not at the qualifier "main" at 13.
  EXPECT_EQ(error.span().start, sql.find('v', 17));
}

TEST(SchemaChecks, SchemaExpressionLeavesTheBinderAsItWas) {
  const std::string sql = "CREATE TABLE g(x CHECK (x > 0), y CHECK (nosuch))";
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  ASSERT_TRUE(parsed);
  const auto& body = std::get<TableBody::Columns>(parsed->statement.as<ParsedStatement::CreateTable>()->body.value);
  Binding binder(schema(), parsed->ast, default_authorizer());
  // Puts the binder in the state it has in the middle of a nested query, with two sources and two
  // scopes. check_schema_expression needs a source of its own for g, and must leave these as they
  // were.
  binder.lists.sources.resize(2);
  binder.lists.scopes = {{0}, {1}};
  const TableInfo g = testing::table("g", {testing::column("x"), testing::column("y")});
  // Expects the column's first constraint to be a CHECK; std::get throws for any other kind. Both
  // columns of the statement above meet this.
  auto expr_of = [&](std::size_t column) {
    return std::get<ColumnConstraint::Check>(body.columns[column].constraints[0].second.value).expr;
  };
  EXPECT_TRUE(binder.check_schema_expression(g, {{expr_of(0), schema_expr::kCheckConstraints}}));
  // The first item passes and the second fails, so the error comes partway through the list, where
  // an early return could skip the restoring of the binder's state.
  auto failed = binder.check_schema_expression(g, {{expr_of(0), schema_expr::kCheckConstraints},
                                                   {expr_of(1), schema_expr::kCheckConstraints}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no such column: nosuch");
  EXPECT_EQ(binder.lists.sources.size(), 2u);
  // Compares the contents and not just the size, so a scope that was replaced or extended by g's
  // source would show. This covers both the passing and the failing call above.
  EXPECT_EQ(binder.lists.scopes, (std::vector<std::vector<SourceId>>{{0}, {1}}));
  // No expressions is a valid input and passes; a table without CHECK or generated columns gets
  // here with an empty list.
  EXPECT_TRUE(binder.check_schema_expression(g, {}));
}

TEST(SchemaChecks, TriggerBodyTargets) {
  const std::string refused =
      "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within triggers";
  // The fourth body opens with a harmless SELECT, so the check has to look past the first
  // statement. The last one shows that a qualified name is refused as the target of a write but
  // may be read from.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INSERT INTO main.t VALUES (1);", refused},
      {"UPDATE main.t SET x = 1;", refused},
      {"DELETE FROM main.t;", refused},
      {"SELECT 1; DELETE FROM temp.t WHERE x = 1;", refused},
      {"INSERT INTO t VALUES (1); UPDATE t SET x = 1; DELETE FROM t; SELECT * FROM main.t;", ""},
  };
  for (const auto& [body, error] : cases) {
    // Every body ends in a semicolon, which the grammar wants before END.
    const std::string sql = "CREATE TRIGGER tr AFTER INSERT ON t BEGIN " + body + " END";
    auto parsed = parser::parse_next_statement(sql, 0, Limits());
    ASSERT_TRUE(parsed) << sql;
    const auto& trigger = *parsed->statement.as<ParsedStatement::CreateTrigger>();
    // The check gets the tree and the body but no catalog, so the outcome depends on how the
    // target is written, not on whether the table exists.
    EXPECT_EQ(testing::failure_of(Binding::check_trigger_targets(parsed->ast, trigger.body)), error) << sql;
  }
}

TEST(SchemaChecks, WalkVisitsFiltersButNotCallOrderingOrSubqueryBodies) {
  struct Walk {
    const char* expr;
    // False can also mean that the walk does not reach the call: random() stands in the ORDER BY
    // of group_concat and in the scalar subquery, yet both expect false.
    bool volatile_somewhere;
  };
  const std::vector<Walk> cases = {
      {"1 + abs(random())", true},
      {"count(*) FILTER (WHERE random() > 0)", true},
      {"group_concat(x ORDER BY random())", false},
      {"(SELECT random())", false},
      {"x IN (1, random())", true},
      {"CASE WHEN x THEN 1 ELSE changes() END", true},
      {"x BETWEEN 1 AND last_insert_rowid()", true},
      {"x LIKE 'a' ESCAPE char(random())", true},
      {"RAISE(ABORT, 'no')", false},
      {"date(x, y)", false},
  };
  for (const Walk& c : cases) {
    // Parses a bare expression without binding it, so x and y need not exist anywhere.
    auto parsed = parser::parse_expression(c.expr, Limits());
    ASSERT_TRUE(parsed) << c.expr;
    EXPECT_EQ(expression_is_volatile(parsed->ast, parsed->root), c.volatile_somewhere) << c.expr;
  }
  Ast empty;
  // The empty tree has no node 7. The walk must answer false for an id outside the tree instead of
  // reading it.
  EXPECT_FALSE(schema_expr::any_node(empty, ExprId{7}, schema_expr::is_subquery));
}

}  // namespace
}  // namespace qv::sql
