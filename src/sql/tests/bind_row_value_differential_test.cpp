// IN lists, row values and subquery comparisons against SQLite on the same
// schema: which statements compile, and the error text of those that do not.
//
// Deliberate differences (not compared; each is checked on our side below):
// - `(a, b) IN (1, 2)` (a value list without a row value in it) is refused
//   as unsupported ("a row value IN a query rather than a value list");
//   SQLite reads each element as a row of one term and reports the element
//   mismatch.
// - A bare VALUES on the right of a row IN is read as a list of rows, so its
//   rows are checked one by one against the operand's width ("IN(...) element
//   has 3 terms - expected 2", "... has 1 term ..."); SQLite checks VALUES
//   arity first and then the width of the sub-select.
// - A row-valued sub-select before IN and a value list, `(SELECT 1, 2) IN
//   ((1, 2))`, is bound as a scalar sub-select and fails with "sub-select
//   returns 2 columns - expected 1"; SQLite says "row value misused".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/testing/schema_fixture.h"
#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

const std::vector<std::string>& schema() {
  static const std::vector<std::string> creates = {
      "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c REAL)",
      "CREATE TABLE t2(x INT NOT NULL, y TEXT COLLATE NOCASE, z)",
      "CREATE TABLE t3(p, q, r)",
  };
  return creates;
}

std::string ours(const std::string& sql) {
  static const auto catalog = qv::testing::catalog_from_sql(schema());
  auto parsed = parser::parse_next_statement(sql, 0, Limits());
  if (!parsed) return parsed.error().message();
  Binder binder(catalog, parsed->ast, default_authorizer());
  binder.sql = sql;
  auto bound = binder.bind_statement(parsed->statement);
  return bound ? std::string() : bound.error().message();
}

class RowValueDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& create : schema()) ASSERT_EQ(oracle_.exec(create), "") << create;
  }
  testing::SqliteOracle oracle_;
};

TEST_F(RowValueDifferential, SameVerdictAndMessage) {
  const std::vector<std::string> statements = {
      // value lists of rows
      "SELECT (1, 2) IN ((1, 2), (3, 4))",
      "SELECT (1, 2) NOT IN ((1, 2), (3, 4))",
      "SELECT (a, b) IN ((1, 'x')) FROM t1",
      "SELECT (1, 2) IN ((1, 2), (3))",
      "SELECT (1, 2) IN ((1, 2, 3))",
      "SELECT (a, b) IN ((1, 2), (3, 4, 5)) FROM t1",
      "SELECT (1, 2) IN ()",
      "SELECT (1, 2) NOT IN ()",
      "SELECT (a, b) IN (VALUES (1, 2), (3, 4)) FROM t1",
      "SELECT (a, b) IN (WITH c AS (SELECT 1) VALUES (1, 2)) FROM t1",
      "SELECT (a, b) IN (VALUES (1, 2) UNION VALUES (3, 4)) FROM t1",
      "SELECT (a, b) IN (VALUES (1, 2), (3, 4) LIMIT 1) FROM t1",
      "SELECT a IN ((1, 2)) FROM t1",
      "SELECT (a, (b, c)) IN ((1, 2)) FROM t1",
      // row IN sub-select
      "SELECT (a, b) IN (SELECT x, y FROM t2) FROM t1",
      "SELECT (a, b) NOT IN (SELECT x, y FROM t2 WHERE z > 0) FROM t1",
      "SELECT (a, b) IN (SELECT x FROM t2) FROM t1",
      "SELECT (a, b) IN (SELECT x, y, z FROM t2) FROM t1",
      "SELECT (a, b) IN (SELECT x, max(y) FROM t2 GROUP BY x) FROM t1",
      "SELECT (a, b) IN (SELECT x, y FROM t2 LIMIT 3) FROM t1",
      "SELECT (a, b) IN (SELECT x, y FROM t2 WHERE t2.z = t1.c) FROM t1",
      "SELECT (a, b) IN (SELECT x, y FROM t2 UNION SELECT p, q FROM t3) FROM t1",
      "SELECT (SELECT 1, 2) IN (SELECT x, y FROM t2)",
      "SELECT (SELECT 1, 2) IN (SELECT 1, 2)",
      "SELECT (SELECT 1, 2) IN (1, 2)",
      "SELECT (a, b) IN (SELECT nosuch, y FROM t2) FROM t1",
      "SELECT (a, b) IN t2 FROM t1",
      "SELECT (a, b, c) IN t2 FROM t1",
      "SELECT (a, b) IN t3 FROM t1",
      // scalar IN
      "SELECT a IN (SELECT x FROM t2) FROM t1",
      "SELECT a NOT IN (SELECT x FROM t2 WHERE t2.z = t1.b) FROM t1",
      "SELECT a IN (SELECT x, y FROM t2) FROM t1",
      "SELECT a IN (SELECT * FROM t2) FROM t1",
      "SELECT a IN (VALUES (1), (2)) FROM t1",
      "SELECT a IN t2 FROM t1",
      "SELECT a IN nosuch FROM t1",
      "SELECT a IN (1, 2, nosuch) FROM t1",
      "SELECT a IN () FROM t1",
      "SELECT b IN ('a' COLLATE NOCASE, 'b') FROM t1",
      // comparisons
      "SELECT (a, b) = (1, 'x') FROM t1",
      "SELECT (a, b) <> (1, 2) FROM t1",
      "SELECT (a, b) < (c, 2) FROM t1",
      "SELECT (a, b, c) >= (1, 2, 3) FROM t1",
      "SELECT (a, b) = (1, 2, 3) FROM t1",
      "SELECT (a, b) + 1 FROM t1",
      "SELECT 1 + (a, b) FROM t1",
      "SELECT (a, b) = (SELECT 1) FROM t1",
      "SELECT (a, b) = (SELECT x, y FROM t2) FROM t1",
      "SELECT (a, b) < (SELECT x, y, z FROM t2) FROM t1",
      "SELECT (SELECT 1, 2) = (1, 2)",
      "SELECT (SELECT 1, 2) = (SELECT 3, 4)",
      "SELECT (SELECT 1, 2) = 1",
      "SELECT 1 = (1, 2)",
      "SELECT 1 = (SELECT 1, 2)",
      "SELECT (SELECT 1, 2) + 1",
      "SELECT (1, 2)",
      "SELECT (a, b) FROM t1",
      "SELECT (a, b) IS (1, 2) FROM t1",
      "SELECT (a, b) IS NOT (1, 2) FROM t1",
      "SELECT (a, b) IS (1, 2, 3) FROM t1",
      "SELECT (a, b) IS NULL FROM t1",
      "SELECT (a, b) IS TRUE FROM t1",
      "SELECT (a, b) LIKE (1, 2) FROM t1",
      "SELECT -(a, b) FROM t1",
      // BETWEEN and CASE
      "SELECT (a, b) BETWEEN (1, 2) AND (3, 4) FROM t1",
      "SELECT (a, b) NOT BETWEEN (1, 2) AND (3, 4) FROM t1",
      "SELECT (a, b) BETWEEN 1 AND (3, 4) FROM t1",
      "SELECT a BETWEEN (1, 2) AND 3 FROM t1",
      "SELECT CASE (a, b) WHEN (1, 2) THEN 'one' WHEN (3, 4) THEN 'two' ELSE 'none' END FROM t1",
      "SELECT CASE (a, b) WHEN 1 THEN 'one' END FROM t1",
      "SELECT CASE (a, b) WHEN (1, 2, 3) THEN 'one' END FROM t1",
      "SELECT CASE a WHEN (1, 2) THEN 'one' END FROM t1",
      "SELECT * FROM t1 WHERE (a, b) IN (SELECT x, y FROM t2) AND (c, a) < (1, 2)",
      "SELECT * FROM t1 ORDER BY (a, b)",
  };
  for (const auto& sql : statements) {
    EXPECT_EQ(ours(sql), oracle_.prepare_error(sql)) << sql;
  }
}

TEST_F(RowValueDifferential, DeliberateDifferences) {
  EXPECT_EQ(ours("SELECT (a, b) IN (1, 2) FROM t1"), "unsupported: a row value IN a query rather than a value list");
  EXPECT_EQ(ours("SELECT (1, 2) IN (VALUES (1, 2, 3))"), "IN(...) element has 3 terms - expected 2");
  EXPECT_EQ(ours("SELECT (1, 2) IN (VALUES (1, 2), (3))"), "IN(...) element has 1 term - expected 2");
  EXPECT_EQ(ours("SELECT (SELECT 1, 2) IN ((1, 2))"), "sub-select returns 2 columns - expected 1");
}

}  // namespace
}  // namespace qv::sql
