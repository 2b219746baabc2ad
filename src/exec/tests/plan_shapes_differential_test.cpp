// Plan shapes of one table read against SQLite 3.53.2 over the same rows:
// IS NULL as an index equality, DISTINCT over a unique key without a
// temporary tree, and an IN list walked from its highest key down for a
// descending ORDER BY. Each case compares the rows and, where SQLite plans
// the same, its EXPLAIN QUERY PLAN lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

struct Pair : testing::OraclePair {
  explicit Pair(const std::vector<std::string>& creates) : testing::OraclePair(creates) {}

  // SQLite's plan lines, without their depths.
  std::vector<std::string> sqlite_plan(const std::string& sql) {
    const oracle::QueryResult result = sqlite.query("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(result.status.ok()) << sql;
    std::vector<std::string> lines;
    for (const oracle::Row& row : result.rows)
      if (row.size() > 3) lines.push_back(row[3].bytes);
    return lines;
  }
  // Our plan lines for the statement, as EXPLAIN QUERY PLAN gives them.
  std::vector<std::string> our_plan(const std::string& sql) {
    auto plan = ours.plan(sql);
    EXPECT_TRUE(plan) << sql;
    return plan ? plan->describe() : std::vector<std::string>{};
  }
};

struct Case {
  const char* sql;
  const char* line;  // a line our plan shows; SQLite's are the same unless `ours_only`
  bool ours_only = false;
};

void check_cases(Pair& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    db.check(c.sql, std::strstr(c.sql, "ORDER BY") != nullptr);
    const std::vector<std::string> mine = db.our_plan(c.sql);
    EXPECT_TRUE(std::ranges::find(mine, std::string(c.line)) != mine.end()) << ::testing::PrintToString(mine);
    if (!c.ours_only) {
      EXPECT_EQ(mine, db.sqlite_plan(c.sql));
    }
  }
}

oracle::Cell maybe_null(bool null, std::int64_t value) {
  return null ? oracle::Cell::null() : oracle::Cell::of_integer(value);
}

// An IS NULL term fixes its key column as an equality does: the seek reaches
// the entries whose key holds NULL there, in a plain, unique, descending or
// WITHOUT ROWID index, and what follows in the key may still be sought. A
// partial index that leaves NULLs out is not used.
TEST(PlanShapesDifferential, IsNullSeeksTheIndex) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT, c TEXT)", "CREATE INDEX t_ab ON t(a, b)",
           "CREATE INDEX t_b ON t(b)", "CREATE TABLE u(id INTEGER PRIMARY KEY, k INT UNIQUE, v INT)",
           "CREATE TABLE p(id INTEGER PRIMARY KEY, b INT, c)", "CREATE INDEX p_b ON p(b) WHERE b IS NOT NULL",
           "CREATE TABLE d(id INTEGER PRIMARY KEY, a INT, b INT)", "CREATE INDEX d_ab ON d(a DESC, b DESC)",
           "CREATE TABLE w(k TEXT, n INT, v INT, PRIMARY KEY(k, n)) WITHOUT ROWID", "CREATE INDEX w_v ON w(v)"});
  for (std::int64_t i = 1; i <= 120; ++i) {
    const oracle::Cell a = maybe_null(i % 5 == 0, i % 4);
    const oracle::Cell b = maybe_null(i % 3 == 0, i % 9);
    db.insert("t", {oracle::Cell::of_integer(i), a, b, oracle::Cell::of_text(i % 2 ? "x" : "y")});
    db.insert("u", {oracle::Cell::of_integer(i), maybe_null(i % 4 == 0, i), maybe_null(i % 7 == 0, i % 6)});
    db.insert("p", {oracle::Cell::of_integer(i), b, oracle::Cell::of_integer(i)});
    db.insert("d", {oracle::Cell::of_integer(i), a, b});
    db.insert("w", {oracle::Cell::of_text("k" + std::to_string(i % 11)), oracle::Cell::of_integer(i), b});
  }
  check_cases(db, {
      {"SELECT id FROM t WHERE b IS NULL", "SEARCH t USING COVERING INDEX t_b (b=?)"},
      {"SELECT id FROM t WHERE b ISNULL AND c = 'x'", "SEARCH t USING INDEX t_b (b=?)"},
      {"SELECT id, b FROM t WHERE a = 1 AND b IS NULL", "SEARCH t USING COVERING INDEX t_ab (a=? AND b=?)"},
      {"SELECT c FROM t WHERE a IS NULL AND b IS NULL", "SEARCH t USING INDEX t_ab (a=? AND b=?)"},
      {"SELECT id, b FROM t WHERE a IS NULL AND b > 4", "SEARCH t USING COVERING INDEX t_ab (a=? AND b>?)"},
      {"SELECT id, b FROM t WHERE a IS NULL AND b < 5", "SEARCH t USING COVERING INDEX t_ab (a=? AND b<?)"},
      {"SELECT count(*) FROM t WHERE a IS NULL", "SEARCH t USING COVERING INDEX t_ab (a=?)"},
      {"SELECT a, b FROM t WHERE a IS NULL ORDER BY b", "SEARCH t USING COVERING INDEX t_ab (a=?)"},
      {"SELECT id FROM t WHERE b IS NULL AND a IS NOT NULL ORDER BY id DESC", "SEARCH t USING INDEX t_b (b=?)"},
      {"SELECT * FROM u WHERE k IS NULL", "SEARCH u USING INDEX sqlite_autoindex_u_1 (k=?)"},
      {"SELECT id FROM p WHERE b IS NULL", "SCAN p"},
      {"SELECT id FROM d WHERE a IS NULL", "SEARCH d USING COVERING INDEX d_ab (a=?)"},
      {"SELECT id, b FROM d WHERE a IS NULL AND b < 5", "SEARCH d USING COVERING INDEX d_ab (a=? AND b<?)"},
      {"SELECT id, b FROM d WHERE a IS NULL AND b > 2 AND b <= 7", "SEARCH d USING COVERING INDEX d_ab (a=? AND b>? AND b<?)"},
      {"SELECT id FROM d WHERE a = 2 AND b IS NULL", "SEARCH d USING COVERING INDEX d_ab (a=? AND b=?)"},
      {"SELECT k, n FROM w WHERE v IS NULL", "SEARCH w USING COVERING INDEX w_v (v=?)"},
      // A WITHOUT ROWID key holds no NULL; its own key is named as an index here.
      {"SELECT n FROM w WHERE k IS NULL", "SEARCH w USING INDEX sqlite_autoindex_w_1 (k=?)", true},
      // Inside a correlated subquery the sought source is outermost again.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k IS NULL AND u.v = t.a)",
       "SEARCH u USING INDEX sqlite_autoindex_u_1 (k=?)", true},
  });
  // An inner source keeps its IS NULL among its filters; rows only.
  for (const char* sql : {"SELECT count(*), sum(t.id) FROM u, t WHERE t.a = u.v AND t.b IS NULL",
                          "SELECT t.id, u.id FROM t LEFT JOIN u ON u.k IS NULL AND u.v = t.b WHERE t.a IS NULL"})
    db.check(sql, false);
}

// DISTINCT over result columns that hold a unique key, each key column NOT
// NULL or pinned by a WHERE equality, or the rowid: no two rows are alike,
// so no temporary tree is built. A unique key over a nullable column does
// not do (its NULLs repeat), nor one under another collation, nor a join.
TEST(PlanShapesDifferential, DistinctOverAUniqueKeyNeedsNoTree) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT NOT NULL, b INT, c TEXT COLLATE NOCASE NOT NULL, e INT)",
           "CREATE UNIQUE INDEX t_a ON t(a)", "CREATE UNIQUE INDEX t_b ON t(b)", "CREATE UNIQUE INDEX t_c ON t(c)",
           "CREATE UNIQUE INDEX t_be ON t(b, e)", "CREATE TABLE w(k TEXT PRIMARY KEY, v INT) WITHOUT ROWID"});
  for (std::int64_t i = 1; i <= 40; ++i) {
    db.insert("t", {oracle::Cell::of_integer(i), oracle::Cell::of_integer(100 - i), maybe_null(i % 3 == 0, i),
                    oracle::Cell::of_text(std::string(i % 2 ? "k" : "K") + std::to_string(i)),
                    maybe_null(i % 4 == 0, i % 5)});
    db.insert("w", {oracle::Cell::of_text("w" + std::to_string(i)), oracle::Cell::of_integer(i % 3)});
  }
  check_cases(db, {
      {"SELECT DISTINCT id, e FROM t", "SCAN t USING COVERING INDEX t_be"},
      {"SELECT DISTINCT e, rowid FROM t", "SCAN t USING COVERING INDEX t_be"},
      {"SELECT DISTINCT e, a FROM t", "SCAN t"},
      {"SELECT DISTINCT c, e FROM t", "SCAN t"},
      {"SELECT DISTINCT e FROM t WHERE a = 60", "SEARCH t USING INDEX t_a (a=?)"},
      {"SELECT DISTINCT v, k FROM w", "SCAN w"},
      {"SELECT DISTINCT e, id FROM t ORDER BY id DESC", "SCAN t"},
      {"SELECT DISTINCT b, e % 2 FROM t", "USE TEMP B-TREE FOR DISTINCT"},
      {"SELECT DISTINCT c COLLATE BINARY, e FROM t", "USE TEMP B-TREE FOR DISTINCT"},
      {"SELECT DISTINCT t.id, w.v FROM t, w WHERE w.k = 'w' || t.id", "USE TEMP B-TREE FOR DISTINCT", true},
  });
}

// Rows ordered by the key an IN list seeks, descending: the list runs from
// its highest key down instead of being sorted.
TEST(PlanShapesDifferential, InListRunsDescendingForADescendingOrder) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT)", "CREATE UNIQUE INDEX t_a ON t(a)",
           "CREATE TABLE m(id INTEGER PRIMARY KEY, x INT, y INT)", "CREATE INDEX m_xy ON m(x, y)",
           "CREATE TABLE w(k INT, n INT, v, PRIMARY KEY(k, n)) WITHOUT ROWID"});
  for (std::int64_t i = 1; i <= 60; ++i) {
    db.insert("t", {oracle::Cell::of_integer(i), maybe_null(i % 13 == 0, i * 7 % 61), oracle::Cell::of_integer(i % 5)});
    db.insert("m", {oracle::Cell::of_integer(i), maybe_null(i % 11 == 0, i % 6), oracle::Cell::of_integer(i * 5 % 17)});
    db.insert("w", {oracle::Cell::of_integer(i % 6), oracle::Cell::of_integer(i), oracle::Cell::of_integer(i % 4)});
  }
  check_cases(db, {
      {"SELECT a, id FROM t WHERE a IN (7, 14, 3, 56, 7, NULL, 99) ORDER BY a DESC",
       "SEARCH t USING COVERING INDEX t_a (a=?)"},
      {"SELECT * FROM t WHERE a IN (21, 7, 28) ORDER BY a DESC LIMIT 2", "SEARCH t USING INDEX t_a (a=?)"},
      {"SELECT a FROM t WHERE a IN (7, '14', 3.0) ORDER BY a DESC", "SEARCH t USING COVERING INDEX t_a (a=?)"},
      {"SELECT a, b FROM t WHERE a IN (7, 14, 3) AND b > 0 ORDER BY a DESC", "SEARCH t USING INDEX t_a (a=?)"},
      {"SELECT a FROM t WHERE a IN (7, 14, 3) ORDER BY a", "SEARCH t USING COVERING INDEX t_a (a=?)"},
      // Past the listed column the rows of one key come in their own order: sorted.
      {"SELECT x, y FROM m WHERE x IN (1, 3, 2) ORDER BY x DESC, y DESC", "USE TEMP B-TREE FOR ORDER BY", true},
  });
  // Keys with several rows: the rows in any order, the keys descending.
  for (const char* sql : {"SELECT x, y FROM m WHERE x IN (1, 3, 2, 5) ORDER BY x DESC",
                          "SELECT k, n FROM w WHERE k IN (1, 4, 2) ORDER BY k DESC",
                          "SELECT k, n FROM w WHERE k IN (1, 4, 2) AND n IN (8, 10, 13, 14) ORDER BY k DESC"}) {
    SCOPED_TRACE(sql);
    db.check(sql, false);
    auto rows = db.ours.query(sql);
    ASSERT_TRUE(rows);
    std::vector<std::int64_t> keys;
    for (const OwnedRow& row : rows->rows) keys.push_back(row[0].view().as_integer());
    EXPECT_TRUE(std::ranges::is_sorted(keys, std::greater<>()));
  }
  auto plan = db.ours.plan("SELECT a FROM t WHERE a IN (7, 14, 3) ORDER BY a DESC");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->sorts_for_order_by);
  EXPECT_TRUE(plan->walks_backwards);
}

}  // namespace
}  // namespace qv::exec
