// Recursive common table expressions run inside SELECTs, compared with
// SQLite 3.53.2 row for row and in order: counting, UNION against UNION ALL,
// tree and graph walks whose recursive part joins a table, several recursive
// arms, ordered queues (breadth and depth first), LIMIT and OFFSET on the
// CTE and on the outer query, the CTE joined, aggregated and read twice, and
// endless recursions that the reader's LIMIT stops.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/budget.h"

#include "exec/plan/recursive.h"
#include "exec/testing/dml_harness.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using testing::OraclePair;

OraclePair tree_pair() {
  OraclePair db({"CREATE TABLE t(a INTEGER, b TEXT)", "CREATE TABLE nodes(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT)",
                 "CREATE TABLE edges(x INTEGER, y INTEGER)"});
  for (auto [a, b] : {std::pair{1, "x"}, {2, "y"}, {5, "z"}})
    db.insert("t", {oracle::Cell::of_integer(a), oracle::Cell::of_text(b)});
  // 1 is the root; 2, 3 under it; 4, 5 under 2; 6 under 3; 7 under 5.
  const std::pair<int, int> parents[] = {{2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 5}};
  db.insert("nodes", {oracle::Cell::of_integer(1), oracle::Cell::null(), oracle::Cell::of_text("n1")});
  for (auto [id, parent] : parents)
    db.insert("nodes", {oracle::Cell::of_integer(id), oracle::Cell::of_integer(parent),
                        oracle::Cell::of_text("n" + std::to_string(id))});
  // A graph with a cycle 1 -> 2 -> 3 -> 1 and a tail 3 -> 4 -> 5.
  for (auto [x, y] : {std::pair{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 5}, {2, 3}})
    db.insert("edges", {oracle::Cell::of_integer(x), oracle::Cell::of_integer(y)});
  return db;
}

TEST(RecursiveDifferential, QueriesAgreeInOrder) {
  OraclePair db = tree_pair();
  const char* queries[] = {
      // Counting, its LIMIT and OFFSET inside the CTE and outside.
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 7) SELECT x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 4 OFFSET 3) SELECT x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50) SELECT x FROM c LIMIT 5 OFFSET 2",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 0) SELECT x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
      "SELECT count(*), sum(x), max(x) FROM c",
      "WITH RECURSIVE f(a, b) AS (SELECT 0, 1 UNION ALL SELECT b, a + b FROM f WHERE b < 200) SELECT a FROM f",
      // UNION drops rows seen before; UNION ALL keeps them.
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION SELECT (x + 1) % 5 FROM c) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (VALUES(3) UNION SELECT 3 FROM c) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION SELECT 1.0 FROM c) SELECT x, typeof(x) FROM c",
      "WITH RECURSIVE c(x, n) AS (SELECT 1, 0 UNION ALL SELECT 1, n + 1 FROM c WHERE n < 3) SELECT * FROM c",
      // Seeds from a table; several seeds and several recursive arms.
      "WITH RECURSIVE c(a, b) AS (SELECT a, b FROM t UNION ALL SELECT a * 10, b || '!' FROM c WHERE a < 100) "
      "SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT 100 UNION ALL SELECT x + 1 FROM c WHERE x % 100 < 3) "
      "SELECT * FROM c",
      "WITH RECURSIVE c(x, d) AS (SELECT 1, 0 UNION ALL SELECT x * 2, d + 1 FROM c WHERE d < 3 UNION ALL "
      "SELECT x * 2 + 1, d + 1 FROM c WHERE d < 3) SELECT * FROM c",
      // Ordered queues: depth first and breadth first by a column, ties in queue order.
      "WITH RECURSIVE c(x, d) AS (SELECT 1, 0 UNION ALL SELECT x * 2, d + 1 FROM c WHERE d < 3 UNION ALL "
      "SELECT x * 2 + 1, d + 1 FROM c WHERE d < 3 ORDER BY 2 DESC) SELECT * FROM c",
      "WITH RECURSIVE c(x, d) AS (SELECT 5, 0 UNION ALL SELECT x - 1, d + 1 FROM c WHERE x > 0 ORDER BY 1) "
      "SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c ORDER BY 1 DESC LIMIT 6) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 WHERE 0 UNION ALL SELECT x + 1 FROM c) SELECT * FROM c",
      // Tree walks: the recursive part joins the table.
      "WITH RECURSIVE sub(id, depth) AS (SELECT id, 0 FROM nodes WHERE parent IS NULL UNION ALL "
      "SELECT n.id, sub.depth + 1 FROM nodes n JOIN sub ON n.parent = sub.id) SELECT * FROM sub",
      "WITH RECURSIVE sub(id, depth, path) AS (SELECT id, 0, name FROM nodes WHERE id = 1 UNION ALL "
      "SELECT n.id, sub.depth + 1, sub.path || '/' || n.name FROM sub, nodes n WHERE n.parent = sub.id "
      "ORDER BY 2 DESC) SELECT id, path FROM sub",
      "WITH RECURSIVE anc(id) AS (SELECT 7 UNION ALL SELECT parent FROM nodes JOIN anc ON nodes.id = anc.id "
      "WHERE parent IS NOT NULL) SELECT id FROM anc",
      "WITH RECURSIVE sub(id) AS (SELECT 2 UNION ALL SELECT n.id FROM sub JOIN nodes n ON n.parent = sub.id) "
      "SELECT name FROM nodes WHERE id IN (SELECT id FROM sub) ORDER BY name",
      // A graph with a cycle: UNION ends it.
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT y FROM edges JOIN r ON edges.x = r.n) SELECT n FROM r",
      "WITH RECURSIVE r(n, k) AS (SELECT 1, 0 UNION ALL SELECT y, k + 1 FROM edges, r WHERE edges.x = r.n "
      "AND k < 4) SELECT n, k FROM r",
      // The CTE joined with a table, read twice, and inside a FROM subquery.
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6) "
      "SELECT t.b, c.x FROM c JOIN t ON t.a = c.x",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) "
      "SELECT a.x, b.x FROM c AS a, c AS b",
      "SELECT s FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4) "
      "SELECT sum(x) AS s FROM c)",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT DISTINCT x + 1 FROM c WHERE x < 4) SELECT * FROM c",
      // A step reading an uncorrelated subquery.
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + (SELECT max(a) FROM t) FROM c WHERE x < 20) "
      "SELECT x FROM c",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    db.check(sql, true);
  }
}

// The rows stream: each is handed to the reader before the recursive arms
// read it, so an endless recursion ends when its reader stops, and a step
// that would fail past that point never runs.
TEST(RecursiveDifferential, AReaderThatStopsEndsAnEndlessRecursion) {
  OraclePair db = tree_pair();
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  const std::string tree =
      "WITH RECURSIVE c(x, d) AS (SELECT 1, 0 UNION ALL SELECT x * 2, d + 1 FROM c UNION ALL "
      "SELECT x * 2 + 1, d + 1 FROM c ";
  // Fails once x reaches 4.
  const std::string failing =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT CASE WHEN x < 4 THEN x + 1 "
      "ELSE abs(-9223372036854775807 - 1) END FROM c) ";
  const std::string queries[] = {
      endless + "SELECT x FROM c LIMIT 5",
      endless + "SELECT x FROM c WHERE x % 7 = 3 LIMIT 4",
      endless + "SELECT x * 10 FROM c WHERE x > 100 LIMIT 3 OFFSET 2",
      endless + "SELECT x FROM c WHERE x = 30000 LIMIT 1",
      endless + "SELECT (SELECT x FROM c WHERE x > 40 LIMIT 1)",
      // UNION keeps its seen rows; an ordered queue takes its least row next.
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION SELECT x + 1 FROM c) SELECT x FROM c WHERE x % 2 = 0 LIMIT 4",
      "WITH RECURSIVE c(x) AS (SELECT 3 UNION SELECT x % 5 + 1 FROM c UNION SELECT x + 10 FROM c) "
      "SELECT x FROM c LIMIT 12",
      tree + "ORDER BY 2 DESC) SELECT x, d FROM c LIMIT 8",
      tree + "ORDER BY 1) SELECT x, d FROM c WHERE d = 3 LIMIT 5",
      tree + "ORDER BY 2 DESC LIMIT 6 OFFSET 2) SELECT x, d FROM c",
      tree + ") SELECT x, d FROM c LIMIT 5 OFFSET 3",
      // The inner LIMIT and OFFSET first, the outer ones over what they let through.
      endless.substr(0, endless.size() - 2) + " LIMIT 9 OFFSET 4) SELECT x FROM c WHERE x % 2 = 1 LIMIT 3",
      // The step that would fail is never reached; one row later it is.
      failing + "SELECT x FROM c LIMIT 4",
      failing + "SELECT x FROM c LIMIT 5",
  };
  for (const std::string& sql : queries) {
    SCOPED_TRACE(sql);
    db.check(sql, true);
  }
}

// Read through a FROM subquery, as the first source of a join, or by EXISTS
// and a scalar subquery, the rows stream the same way: the reader's LIMIT ends an endless
// recursion, and a step past the rows read never runs.
TEST(RecursiveDifferential, ARecursionReadThroughASubqueryOrAJoinStreams) {
  OraclePair db = tree_pair();
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  // Fails once x reaches 4.
  const std::string failing =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT CASE WHEN x < 4 THEN x + 1 "
      "ELSE abs(-9223372036854775807 - 1) END FROM c) ";
  const std::string queries[] = {
      endless + "SELECT x FROM (SELECT x FROM c) LIMIT 5",
      endless + "SELECT y FROM (SELECT x * 2 AS y FROM c WHERE x % 3 = 0) WHERE y > 20 LIMIT 4 OFFSET 1",
      endless + "SELECT * FROM (SELECT x FROM c LIMIT 50) WHERE x > 45",
      endless + "SELECT c.x, t.b FROM c LEFT JOIN t ON t.a = c.x LIMIT 6",
      endless + "SELECT c.x, n.name FROM c CROSS JOIN nodes n WHERE n.id = c.x % 7 + 1 LIMIT 9",
      endless + "SELECT s.x, t.b FROM (SELECT x FROM c) AS s LEFT JOIN t ON t.a = s.x LIMIT 4",
      endless + "SELECT EXISTS (SELECT 1 FROM (SELECT x FROM c) WHERE x > 1000)",
      endless + "SELECT EXISTS (SELECT 1 FROM c WHERE x > 1000)",
      endless + "SELECT (SELECT x FROM c WHERE x > 40)",
      endless + "SELECT NOT EXISTS (SELECT x FROM c LIMIT 2 OFFSET 1)",
      failing + "SELECT (SELECT x FROM c WHERE x > 2)",
      failing + "SELECT EXISTS (SELECT 1 FROM (SELECT x FROM c) WHERE x = 4)",
      endless + "SELECT (SELECT max(x) FROM (SELECT x FROM c LIMIT 70))",
      failing + "SELECT x FROM (SELECT x FROM c) LIMIT 4",
      failing + "SELECT x FROM (SELECT x FROM c) LIMIT 5",
      failing + "SELECT c.x, t.b FROM c LEFT JOIN t ON t.a = c.x LIMIT 4",
      failing + "SELECT c.x, t.b FROM c LEFT JOIN t ON t.a = c.x LIMIT 5",
  };
  for (const std::string& sql : queries) {
    SCOPED_TRACE(sql);
    db.check(sql, true);
  }
}

// Only the rows not yet fed back are held: an endless counting recursion read
// to its 200,000th row stays within a statement budget of 1 MiB.
TEST(Recursive, AStreamedRecursionHoldsOnlyItsQueue) {
  testing::SqlHarness ours({"CREATE TABLE t(a INTEGER, b TEXT)"});
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  const budget::Guard guard = budget::arm(BudgetLimits{.max_bytes = 1u << 20}, cancel);
  for (const char* sql : {
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x = 200000 LIMIT 1",
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c ORDER BY 1) "
           "SELECT x FROM c WHERE x = 200000 LIMIT 1",
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT x FROM (SELECT x FROM c) WHERE x = 200000 LIMIT 1",
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT c.x FROM c LEFT JOIN t ON t.a = c.x WHERE c.x = 200000 LIMIT 1",
       }) {
    SCOPED_TRACE(sql);
    auto got = ours.query(sql);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->rows.size(), 1u);
    EXPECT_EQ(got->rows[0][0].view().as_integer(), 200000);
  }
  // A queue that does grow is charged: a binary tree read breadth first.
  auto grown = ours.query(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT 2 * x FROM c UNION ALL SELECT 2 * x + 1 FROM c) "
      "SELECT x FROM c WHERE x = 0 LIMIT 1");
  ASSERT_FALSE(grown);
}

TEST(RecursiveDifferential, ErrorsAgree) {
  OraclePair db = tree_pair();
  const char* queries[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT max(x) FROM c) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4 GROUP BY x) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT row_number() OVER () FROM c) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 'a') SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT c.x FROM c, c AS d) SELECT * FROM c",
      ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < (SELECT count(*) FROM c)) "
       "SELECT * FROM c"),
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT 2 WHERE (SELECT count(*) FROM c) < 3) SELECT * FROM c",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    db.check(sql, true);
    const oracle::QueryResult theirs = db.sqlite.query(sql);
    auto mine = db.ours.query(sql);
    if (!mine && !theirs.status.ok()) {
      EXPECT_EQ(std::string(mine.error().message()), theirs.status.message);
    }
  }
}

// Recursive steps that may run ahead of the reader hand it their rows in
// batches: the reader still sees every row in queue order, a step's error
// comes only after the rows taken before it (and not at all when the
// reader stops first, at an outer LIMIT or at an error of its own), and
// joins and aggregates over many batches agree.
TEST(RecursiveDifferential, StepsThatRunAheadKeepTheReadersView) {
  OraclePair db = tree_pair();
  const char* queries[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) "
      "SELECT count(*), sum(x), min(x), max(x) FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) SELECT x FROM c LIMIT 3 OFFSET 4090",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4500) "
      "SELECT count(*), sum(t.a) FROM c JOIN t ON t.a = c.x % 7",
      "WITH RECURSIVE c(x, y) AS (SELECT 1, 0 UNION ALL SELECT x + 1, y + x FROM c WHERE x < 3000 "
      "UNION ALL SELECT x + 1000000, y FROM c WHERE x % 1000 = 0 AND x < 1000000) SELECT x, y FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION SELECT (x * 7) % 4099 FROM c) SELECT count(*), sum(x) FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000 ORDER BY 1 DESC) "
      "SELECT x FROM c LIMIT 5 OFFSET 2500",
      // A step that fails past the row an outer LIMIT stops at never fails the query.
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT CASE WHEN x < 3000 THEN x + 1 "
      "ELSE abs(-9223372036854775807 - 1) END FROM c) SELECT x FROM c LIMIT 3000",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT CASE WHEN x < 3000 THEN x + 1 "
      "ELSE json('{') END FROM c) SELECT count(*) FROM (SELECT x FROM c LIMIT 3000)",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    db.check(sql, true);
  }
  // Errors: the step's, once the rows before it are read; the reader's own when it comes first.
  const char* failing[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT CASE WHEN x < 3000 THEN x + 1 "
      "ELSE abs(-9223372036854775807 - 1) END FROM c) SELECT x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT CASE WHEN x < 3000 THEN x + 1 "
      "ELSE json('{') END FROM c) SELECT abs(CASE WHEN x = 2999 THEN -9223372036854775807 - 1 ELSE x END) FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT CASE WHEN x < 3000 THEN x + 1 "
      "ELSE abs(-9223372036854775807 - 1) END FROM c) SELECT json(CASE WHEN x = 2500 THEN '{' ELSE x END) FROM c",
  };
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    const oracle::QueryResult theirs = db.sqlite.query(sql);
    ASSERT_FALSE(theirs.status.ok());
    auto mine = db.ours.query(sql);
    ASSERT_FALSE(mine);
    EXPECT_EQ(std::string(mine.error().message()), theirs.status.message);
  }
}

TEST(Recursive, CapStopsAnEndlessUnionAllAndExpressionOrderIsRefused) {
  testing::DmlHarness ours({"CREATE TABLE t(a INTEGER, b TEXT)"});
  auto bound = ours.bind("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT * FROM c");
  ASSERT_TRUE(bound) << bound.error().to_string();
  const sql::BoundSource& source = bound->select()->sources.at(0);
  ASSERT_EQ(source.rows_kind(), sql::BoundSource::RowsKind::Recursive);
  // Steps of one row each: the cap of 10 stops at 10 rows.
  const recursive::Description d = recursive::describe(source, ours.catalog(), ours.params());
  auto capped = recursive::run(d, 10);
  ASSERT_TRUE(capped) << capped.error().to_string();
  EXPECT_EQ(capped->size(), 10u);
  // The binder sends only result columns; anything else is refused here.
  sql::BoundOrderTerm term;
  term.expr = sql::BoundExpr{sql::BoundExpr::Integer{1}};
  auto refused = recursive::order_columns({term});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(refused.error().detail(), "a recursive query ordered by an expression");
  term.expr = sql::BoundExpr{sql::BoundExpr::SorterColumn{1}};
  term.order = sql::SortOrder::Descending;
  term.nulls = sql::NullsOrder::Last;
  auto keys = recursive::order_columns({term});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].column, 1u);
  EXPECT_TRUE((*keys)[0].descending);
  EXPECT_FALSE((*keys)[0].nulls_first);
}

}  // namespace
}  // namespace qv::exec
