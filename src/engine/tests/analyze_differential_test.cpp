// ANALYZE compared with SQLite: the sqlite_stat1 rows it writes for tables
// with and without rowids, UNIQUE and primary-key indexes, NULL keys, empty
// tables and tables without indexes; ANALYZE of one table, one index and a
// schema; DROP removing the rows of what it drops; ROLLBACK taking ANALYZE
// back. Then the engine's own cases that SQLite does not share.
//
// Deliberate differences, not compared here:
// - texts in an index on a NOCASE column count as distinct when their bytes
//   differ ('a' and 'A' are two values), where SQLite counts under the
//   column's collation;
// - the rowids of the rows, and the order in which tables and indexes are
//   visited (so the rows are compared sorted by tbl and idx);
// - DROP removes statistics rows whose names match in any letter case.

#include <gtest/gtest.h>

#include "engine/maintenance/analyze.h"
#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;

constexpr const char* kStats = "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx";

void run_on_both(EnginePair& pair, const std::vector<std::string>& script) {
  for (const std::string& sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

std::vector<std::string> schema() {
  const std::string rows = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) ";
  return {
      "CREATE TABLE pair(a INTEGER PRIMARY KEY, b, c, UNIQUE(b, c))",
      "INSERT INTO pair(b, c) " + rows + "SELECT x % 4, x FROM c",
      "CREATE TABLE named(k TEXT PRIMARY KEY, v UNIQUE, w)",
      "INSERT INTO named " + rows + "SELECT 'k' || x, CASE WHEN x % 3 = 0 THEN NULL ELSE x END, x % 5 FROM c",
      "CREATE TABLE keyed(g, h, v UNIQUE, PRIMARY KEY(g, h)) WITHOUT ROWID",
      "INSERT INTO keyed " + rows + "SELECT x % 10, x, x * 1.5 FROM c",
      "CREATE TABLE plain(z)",
      "INSERT INTO plain " + rows + "SELECT x FROM c WHERE x <= 37",
      "CREATE TABLE empty(e UNIQUE)",
      "CREATE TABLE bare(q)",
      "CREATE TABLE dup(p, r, UNIQUE(p, r))",
      "INSERT INTO dup " + rows + "SELECT x % 2, x % 20 FROM c WHERE x <= 20",
  };
}

TEST(AnalyzeDifferential, StatisticsOfEveryTable) {
  EnginePair pair = memory_pair();
  run_on_both(pair, schema());
  run_on_both(pair, {
                        "ANALYZE",
                        kStats,
                        "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name = 'sqlite_stat1'",
                        // Twice: one set of rows.
                        "ANALYZE",
                        "SELECT count(*) FROM sqlite_stat1",
                        kStats,
                    });
}

TEST(AnalyzeDifferential, OneTableOneIndexAndSchema) {
  EnginePair pair = memory_pair();
  run_on_both(pair, schema());
  run_on_both(pair, {
                        "ANALYZE pair",
                        kStats,
                        "INSERT INTO pair(b, c) SELECT b + 10, c FROM pair",
                        "INSERT INTO named VALUES('zz', 9999, 1)",
                        "ANALYZE main.pair",
                        kStats,
                        "ANALYZE sqlite_autoindex_named_2",
                        kStats,
                        "ANALYZE keyed",
                        "ANALYZE sqlite_autoindex_keyed_1",
                        kStats,
                        // The primary key's row is stored under the table's name, which
                        // the index's name does not match: its old row stays, as in SQLite.
                        "ANALYZE sqlite_autoindex_keyed_2",
                        kStats,
                        "ANALYZE main",
                        kStats,
                        "DELETE FROM plain",
                        "ANALYZE plain",
                        kStats,
                        "ANALYZE nowhere",
                    });
}

TEST(AnalyzeDifferential, DropsAndRollback) {
  EnginePair pair = memory_pair();
  run_on_both(pair, schema());
  run_on_both(pair, {
                        "ANALYZE",
                        "DROP TABLE plain",
                        kStats,
                        "DROP TABLE named",
                        kStats,
                        "BEGIN",
                        "DELETE FROM sqlite_stat1",
                        "ANALYZE keyed",
                        kStats,
                        "ROLLBACK",
                        kStats,
                        "DELETE FROM sqlite_stat1 WHERE tbl = 'dup'",
                        "ANALYZE dup",
                        kStats,
                    });
}

// The cases SQLite does not share, and the figures the planner reads back.
TEST(Analyze, EngineOwnCases) {
  auto opened = connect::Database::open(":memory:");
  ASSERT_TRUE(opened) << opened.error().to_string();
  connect::Connection c = opened->connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a TEXT COLLATE NOCASE, b, UNIQUE(a, b));"
                              "INSERT INTO t VALUES('a', 1), ('A', 2), ('b', 3), ('B', 4), ('c', 5);"
                              "CREATE TABLE other(x UNIQUE); INSERT INTO other VALUES(1), (2);"
                              "ANALYZE;"));
  DatabaseState& db = opened->state();
  // Bytes decide: five distinct texts (SQLite, under NOCASE, counts three).
  const std::vector<maintenance::StatisticsRow> t = maintenance::statistics(db, "t");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], (maintenance::StatisticsRow{"sqlite_autoindex_t_1", "5 1 1"}));
  EXPECT_TRUE(maintenance::statistics(db, "T").empty());
  // The catalog carries the figures.
  const sql::TableInfo* table = db.catalog()->find_table("main", "t");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->indexes.size(), 1u);
  EXPECT_EQ(table->indexes[0].analysed_rows, std::optional<std::uint64_t>(5));
  // DROP INDEX's and DROP TABLE's names match in any letter case.
  ASSERT_TRUE(c.execute_batch("UPDATE sqlite_stat1 SET tbl = 'OTHER' WHERE tbl = 'other'; DROP TABLE other;"));
  auto left = c.query("SELECT tbl FROM sqlite_stat1");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->rows.size(), 1u);
}

TEST(Analyze, StatText) {
  struct Case {
    std::uint64_t rows;
    std::vector<std::uint64_t> distinct;
    const char* text;
  };
  const Case cases[] = {
      {10, {4, 10}, "10 3 1"},
      {20, {19}, "20 1"},    // 2, and 20 * 10 <= 19 * 11: near unique
      {20, {10}, "20 2"},    // 2, but 200 > 110
      {7, {}, "7"},
      {5, {0}, "5 5"},       // no distinct count reads as one
      {UINT64_MAX, {1}, "9223372036854775807 9223372036854775807"},
  };
  for (const Case& c : cases) EXPECT_EQ(maintenance::stat_text(c.rows, c.distinct), c.text) << c.text;
}

}  // namespace
}  // namespace qv::engine
