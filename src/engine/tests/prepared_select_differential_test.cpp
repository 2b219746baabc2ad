// Queries prepared and stepped beside SQLite: the result columns' names (the
// compiled form reads them from its plan, which holds the bound select), and
// the rows of the first and of a later run of scans that carry only some of
// their tree's columns: full and reversed scans, probes, index walks with and
// without a covering index, partial indexes, WITHOUT ROWID and wide tables,
// joins, views, subqueries and compounds. The plans of the covering and
// non-covering choices are our own, as EXPLAIN QUERY PLAN shows them.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "value/testing/oracle_cell.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

// A table of 70 columns: its scans carry a mask of the first 64 only.
std::string wide_table() {
  std::string sql = "CREATE TABLE wide(id INTEGER PRIMARY KEY";
  for (int i = 1; i < 70; ++i) sql += ", c" + std::to_string(i);
  return sql + ")";
}

void fill(EnginePair& pair) {
  testing::run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT, d REAL)",
      "CREATE TABLE u(k INT, b INT, note TEXT)",
      "CREATE TABLE w(k TEXT PRIMARY KEY, v INT, x TEXT) WITHOUT ROWID",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO t SELECT i, i % 17, 'row-' || (i * 7 % 300), i / 4.0 FROM n",
      "INSERT INTO u VALUES (1, 10, 'p'), (3, 99, 'q'), (7, 2, 'r'), (NULL, 5, 's')",
      "INSERT INTO w SELECT 'k' || a, b, c FROM t WHERE a <= 40",
      "CREATE INDEX tb ON t(b)",
      "CREATE INDEX tcp ON t(c) WHERE b > 10",
      "CREATE INDEX wv ON w(v)",
      "CREATE VIEW v AS SELECT a, b AS bb, c || '!' FROM t WHERE a < 20",
  });
  EXPECT_TRUE(pair.connection.execute_batch(wide_table()));
  EXPECT_TRUE(pair.sqlite.execute(wide_table()).ok());
  std::string insert = "INSERT INTO wide SELECT a";
  for (int i = 1; i < 70; ++i) insert += ", a * " + std::to_string(i);
  insert += " FROM t WHERE a <= 50";
  EXPECT_TRUE(pair.same(insert));
}

// Prepares the statement, steps every row twice (the first run and a run of
// the compiled form kept from it) and compares names and rows with SQLite's.
::testing::AssertionResult same_when_stepped(EnginePair& pair, const std::string& sql, bool ordered) {
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  if (!theirs.status.ok()) return ::testing::AssertionFailure() << sql << ": SQLite failed: " << theirs.status;
  auto statement = pair.connection.prepare(sql);
  if (!statement) return ::testing::AssertionFailure() << sql << ": " << statement.error().to_string();
  if (statement->column_names() != theirs.columns)
    return ::testing::AssertionFailure() << sql << ": column names differ";
  for (int run = 0; run < 2; ++run) {
    statement->reset();
    std::vector<oracle::Row> rows;
    for (;;) {
      auto more = statement->step();
      if (!more) return ::testing::AssertionFailure() << sql << ": " << more.error().to_string();
      if (!*more) break;
      oracle::Row row;
      for (std::size_t i = 0; i < statement->column_count(); ++i) {
        auto value = statement->column(i);
        if (!value) return ::testing::AssertionFailure() << sql << ": " << value.error().to_string();
        row.push_back(oracle::cell_of(*value));
      }
      rows.push_back(std::move(row));
    }
    ::testing::AssertionResult same =
        ordered ? oracle::same_rows_in_order(rows, theirs.rows) : oracle::same_rows_in_any_order(rows, theirs.rows);
    if (!same) return same << " in run " << run << " of " << sql;
  }
  return ::testing::AssertionSuccess();
}

TEST(PreparedSelectDifferential, NamesAndRowsOfSteppedQueries) {
  EnginePair pair = testing::memory_pair();
  fill(pair);
  struct Query {
    const char* sql;
    bool ordered;
  };
  const Query queries[] = {
      // names: stars, aliases, expressions, joins, views, subqueries, compounds
      {"SELECT * FROM t ORDER BY a", true},
      {"SELECT t.*, a AS again FROM t WHERE a < 5 ORDER BY a", true},
      {"SELECT A, B AS Bee, t.c, d * 2, 'lit' FROM t WHERE a < 9 ORDER BY 1", true},
      {"SELECT * FROM t JOIN u USING (b) ORDER BY t.a", true},
      {"SELECT * FROM t NATURAL JOIN u ORDER BY t.a", true},
      {"SELECT * FROM u LEFT JOIN t ON t.a = u.k ORDER BY u.k", true},
      {"SELECT * FROM v ORDER BY a", true},
      {"SELECT * FROM (SELECT a AS x, c FROM t WHERE a < 6) AS s ORDER BY x", true},
      {"SELECT a AS first FROM t WHERE a < 4 UNION SELECT k AS second FROM u ORDER BY 1", true},
      {"SELECT b, c FROM t WHERE a < 3 UNION ALL SELECT b, note FROM u", false},
      {"SELECT a FROM t WHERE a < 10 EXCEPT SELECT k FROM u", false},
      {"VALUES (1, 'x'), (2, 'y')", true},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n AS step FROM r", true},
      {"SELECT (SELECT max(a) FROM t) AS m, count(*) FROM t", true},
      {"SELECT a, (SELECT note FROM u WHERE u.k = t.a) AS note FROM t WHERE a < 8 ORDER BY a", true},
      // scans that carry only what they read
      {"SELECT c FROM t", true},
      {"SELECT d, a FROM t", true},
      {"SELECT rowid, c FROM t", true},
      {"SELECT a, c FROM t ORDER BY a DESC", true},
      {"SELECT c FROM t ORDER BY a DESC LIMIT 7", true},
      {"SELECT c, d FROM t WHERE a = 42", true},
      {"SELECT c FROM t WHERE a BETWEEN 10 AND 30", true},
      {"SELECT c FROM t WHERE b = 3", false},
      {"SELECT a, d FROM t WHERE b = 3 ORDER BY b DESC", false},
      {"SELECT b FROM t", false},
      {"SELECT b, a FROM t WHERE b > 12", false},
      {"SELECT count(*), max(b) FROM t", true},
      {"SELECT c FROM t WHERE b > 10 AND c > 'row-2'", false},
      {"SELECT a, c FROM t WHERE b > 10", false},
      {"SELECT c FROM t WHERE c LIKE 'row-1%'", false},
      {"SELECT x FROM w", false},
      {"SELECT k, v FROM w ORDER BY k DESC", true},
      {"SELECT x FROM w WHERE v = 4", false},
      {"SELECT c69, c2 FROM wide WHERE id < 30", true},
      {"SELECT c65, id FROM wide ORDER BY id DESC", true},
      {"SELECT t.c, u.note FROM t JOIN u ON u.k = t.a", false},
      {"SELECT c FROM t WHERE a IN (SELECT k FROM u)", false},
  };
  for (const Query& query : queries) {
    EXPECT_TRUE(same_when_stepped(pair, query.sql, query.ordered)) << query.sql;
    EXPECT_TRUE(pair.same(query.sql, query.ordered)) << query.sql;
  }
}

// Subquery expressions wherever a statement binds them: in its own select,
// a compound arm, a view, a FROM subquery and a trigger's steps. A correlated
// IN runs only once lowered, and the plan says whether it runs subqueries.
TEST(PreparedSelectDifferential, SubqueriesWhereverTheyAreBound) {
  EnginePair pair = testing::memory_pair();
  fill(pair);
  testing::run_script(pair, {
      "CREATE VIEW vin AS SELECT a, c FROM t WHERE b IN (SELECT k FROM u WHERE u.k < t.a)",
      "CREATE TABLE log(a INT, seen INT)",
      "CREATE TRIGGER tu AFTER INSERT ON u BEGIN INSERT INTO log SELECT a, a IN (SELECT k FROM u WHERE u.k = t.a) FROM t WHERE a < 4; END",
  });
  const char* const queries[] = {
      "SELECT a FROM t WHERE b IN (SELECT k FROM u WHERE u.b > t.b) ORDER BY a",
      "SELECT a, b NOT IN (SELECT k FROM u WHERE u.k > t.a) FROM t WHERE a < 12 ORDER BY a",
      "SELECT a FROM t WHERE a < 3 UNION SELECT k FROM u WHERE k IN (SELECT b FROM t WHERE t.a = u.b) ORDER BY 1",
      "SELECT k FROM u WHERE k IS NOT NULL UNION ALL SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.a)",
      "SELECT * FROM vin ORDER BY a",
      "SELECT * FROM (SELECT a FROM t WHERE a IN (SELECT k FROM u WHERE u.b > t.b)) ORDER BY 1",
      "SELECT a, (SELECT count(*) FROM u WHERE u.k < t.a) FROM t WHERE a < 9 ORDER BY a",
      "SELECT a FROM t WHERE a = 7",
  };
  for (const char* sql : queries) {
    EXPECT_TRUE(same_when_stepped(pair, sql, true)) << sql;
    EXPECT_TRUE(pair.same(sql)) << sql;
  }
  testing::run_script(pair, {"INSERT INTO u VALUES (2, 4, 't')", "SELECT * FROM log ORDER BY a, seen"});
}

// The plans of the scans above that may read an index in their table's
// place: one whose entries carry every column read takes it (a partial one
// where the WHERE implies its condition), one that reads a column the
// entries lack keeps the table.
TEST(PreparedSelectDifferential, CoveringChoicesKeepTheirPlans) {
  EnginePair pair = testing::memory_pair();
  fill(pair);
  struct Plan {
    const char* sql;
    const char* detail;
  };
  const Plan plans[] = {
      {"SELECT c FROM t", "SCAN t"},
      {"SELECT b FROM t", "SCAN t USING COVERING INDEX tb"},
      {"SELECT b, a FROM t WHERE b > 12", "SEARCH t USING COVERING INDEX tb (b>?)"},
      {"SELECT c FROM t WHERE b = 3", "SEARCH t USING INDEX tb (b=?)"},
      {"SELECT c, d FROM t WHERE a = 42", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"},
      {"SELECT a, c FROM t WHERE b > 10", "SCAN t USING COVERING INDEX tcp"},
      {"SELECT a, c, d FROM t WHERE b > 10", "SCAN t"},
      {"SELECT x FROM w WHERE v = 4", "SEARCH w USING INDEX wv (v=?)"},
      {"SELECT k, v FROM w ORDER BY k DESC", "SCAN w"},
  };
  for (const Plan& plan : plans) {
    auto rows = pair.connection.query(std::string("EXPLAIN QUERY PLAN ") + plan.sql);
    ASSERT_TRUE(rows) << plan.sql << ": " << rows.error().to_string();
    ASSERT_EQ(rows->rows.size(), 1u) << plan.sql;
    const oracle::Row row = testing::cells_of(rows->rows).front();
    EXPECT_EQ(row.back(), oracle::Cell::of_text(plan.detail)) << plan.sql;
  }
}

}  // namespace
}  // namespace qv::engine
