// The temporary database (slot 1, "temp") compared with SQLite: TEMP tables,
// views, triggers and indexes, temp names found before main ones, the
// schema table of temp, the pragmas that list databases and tables, DROP,
// ROLLBACK and savepoints over temp writes, virtual tables in temp, and each
// session's own temporary database.
//
// Deliberate differences, not compared here:
// - sqlite_temp_schema's rootpage column holds this engine's root page numbers;
// - PRAGMA temp.user_version (and the other header values) fails with "that
//   pragma names a database that is not attached" while the session has no
//   temporary database, where SQLite answers 0;
// - a temporary database lives as long as the database handle and belongs to
//   the session that made it; SQLite's belongs to its connection.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/sqlite_oracle.h"
#include "engine/tests/engine_pair.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;
using testing::run_script;

TEST(TempDifferential, TempObjectsAndTheirNames) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)",
      "INSERT INTO t VALUES(1, 'main one'), (2, 'main two')",
      "SELECT * FROM temp.sqlite_master",
      "CREATE TEMP TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE)",
      "CREATE TEMPORARY TABLE only_temp(x, y)",
      "CREATE TABLE temp.qualified(z)",
      "INSERT INTO t VALUES(1, 'temp one'), (3, 'temp three')",
      "INSERT INTO main.t VALUES(4, 'main four')",
      // Unqualified names find temp before main.
      "SELECT * FROM t ORDER BY a",
      "SELECT * FROM temp.t ORDER BY a",
      "SELECT * FROM main.t ORDER BY a",
      "SELECT * FROM main.t JOIN temp.t USING (a)",
      "INSERT INTO only_temp SELECT a, b FROM main.t",
      "SELECT * FROM only_temp ORDER BY x",
      "CREATE TEMP VIEW v AS SELECT a, b FROM main.t WHERE a > 1",
      "SELECT * FROM v ORDER BY a",
      "CREATE TEMP TRIGGER tr AFTER INSERT ON only_temp BEGIN INSERT INTO qualified VALUES (new.x); END",
      "INSERT INTO only_temp VALUES(9, 'nine')",
      "SELECT * FROM qualified",
      // Temporary triggers on main tables, named with and without the database.
      "CREATE TABLE main_only(k)",
      "CREATE TEMP TRIGGER on_main AFTER INSERT ON main_only BEGIN INSERT INTO qualified VALUES (new.k * 100); END",
      "CREATE TEMP TRIGGER on_main_t AFTER UPDATE ON main.t BEGIN INSERT INTO qualified VALUES (new.a + 1000); END",
      "INSERT INTO main_only VALUES (5)",
      "UPDATE main.t SET b = b || '+' WHERE a = 2",
      "SELECT * FROM qualified ORDER BY z",
      "DROP TRIGGER on_main",
      "INSERT INTO main_only VALUES (6)",
      "SELECT * FROM qualified ORDER BY z",
      "SELECT type, name, tbl_name, sql FROM sqlite_temp_master ORDER BY name",
      "SELECT type, name, tbl_name FROM temp.sqlite_schema ORDER BY name",
      "SELECT type, name, tbl_name FROM sqlite_master ORDER BY name",
      "PRAGMA database_list",
      "PRAGMA temp.table_info(t)",
      "PRAGMA temp.user_version = 7",
      "PRAGMA temp.user_version",
      "PRAGMA main.user_version",
      // Refusals the binder makes.
      "CREATE TEMP TABLE main.x(a)",
      "CREATE TEMP TRIGGER temp.tq AFTER INSERT ON t BEGIN SELECT 1; END",
      "CREATE TEMP TABLE t(a)",
      "CREATE TEMP VIEW v AS SELECT 1",
      // DROP of each kind, and the main table is seen again.
      "DROP TRIGGER tr",
      "DROP VIEW v",
      "DROP TABLE t",
      "SELECT * FROM t ORDER BY a",
      "DROP TABLE temp.only_temp",
      "SELECT type, name FROM sqlite_temp_master ORDER BY name",
      // A main table takes the temporary triggers on it along.
      "DROP TABLE main.t",
      "SELECT type, name FROM sqlite_temp_master ORDER BY name",
  });
}

// SQLite lists each database's tables in the order of its hash table: the
// rows are compared in any order.
TEST(TempDifferential, TableListOfEveryDatabase) {
  EnginePair pair = memory_pair();
  for (const char* sql : {"PRAGMA table_list", "CREATE TABLE t(a, b)", "CREATE TABLE u(a)", "CREATE TEMP TABLE t(b)",
                          "CREATE TEMP VIEW v AS SELECT 1, 2", "ATTACH '' AS aux", "CREATE TABLE aux.w(a)",
                          "PRAGMA table_list", "PRAGMA temp.table_list", "PRAGMA table_list(t)",
                          "PRAGMA table_list(sqlite_temp_master)", "PRAGMA database_list"})
    EXPECT_TRUE(pair.same(sql, false)) << sql;
}

// Indexes, ALTER TABLE, CREATE TABLE AS and REINDEX on temporary tables, and
// inside a rolled-back batch.
TEST(TempDifferential, SchemaChangesOfTempTables) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE src(a INTEGER PRIMARY KEY, b TEXT)",
      "INSERT INTO src VALUES(1, 'x'), (2, 'y'), (3, 'y')",
      "CREATE TEMP TABLE copy AS SELECT a, b FROM src WHERE a > 1",
      "SELECT * FROM temp.copy ORDER BY a",
      "CREATE TEMP TABLE made AS SELECT * FROM src",
      "CREATE INDEX temp.by_b ON made(b)",
      "CREATE UNIQUE INDEX temp.by_a ON copy(a)",
      "INSERT INTO copy VALUES(2, 'dup')",
      "SELECT a FROM made INDEXED BY by_b WHERE b = 'y' ORDER BY a",
      "SELECT type, name, tbl_name FROM sqlite_temp_master ORDER BY name",
      "PRAGMA temp.index_list(made)",
      "REINDEX temp.by_b",
      "ALTER TABLE made ADD COLUMN c DEFAULT 7",
      "ALTER TABLE made RENAME COLUMN b TO bee",
      "ALTER TABLE made RENAME TO renamed",
      "SELECT * FROM renamed ORDER BY a",
      "SELECT name, sql FROM sqlite_temp_master ORDER BY name",
      "BEGIN",
      "CREATE INDEX temp.later ON renamed(c)",
      "ALTER TABLE renamed DROP COLUMN c",
      "DROP INDEX temp.by_b",
      "ROLLBACK",
      "SELECT name, sql FROM sqlite_temp_master ORDER BY name",
      "SELECT * FROM renamed ORDER BY a",
      "DROP INDEX by_a",
      "SELECT name FROM sqlite_temp_master ORDER BY name",
      "SELECT name FROM sqlite_master ORDER BY name",
  });
}

TEST(TempDifferential, RollbackAndSavepointsUndoTempWrites) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TABLE m(a)",
      "CREATE TEMP TABLE t(a INTEGER PRIMARY KEY, b)",
      "INSERT INTO t VALUES(1, 'kept')",
      "BEGIN",
      "INSERT INTO t VALUES(2, 'undone')",
      "INSERT INTO m VALUES(2)",
      "CREATE TEMP TABLE made_in_batch(x)",
      "ROLLBACK",
      "SELECT * FROM t",
      "SELECT * FROM m",
      "SELECT name FROM sqlite_temp_master",
      "BEGIN",
      "INSERT INTO t VALUES(3, 'three')",
      "SAVEPOINT s",
      "UPDATE t SET b = 'changed'",
      "DELETE FROM t WHERE a = 1",
      "ROLLBACK TO s",
      "SELECT * FROM t ORDER BY a",
      "RELEASE s",
      "COMMIT",
      "SELECT * FROM t ORDER BY a",
      // A failing statement undoes its own temp rows.
      "INSERT INTO t VALUES(4, 'four'), (1, 'again')",
      "SELECT * FROM t ORDER BY a",
  });
}

TEST(TempDifferential, VirtualTablesInTemp) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE VIRTUAL TABLE temp.docs USING fts5(body)",
      "INSERT INTO docs VALUES ('the quick brown fox'), ('a lazy dog'), ('quick thinking')",
      "SELECT body FROM docs WHERE docs MATCH 'quick' ORDER BY rowid",
      "CREATE VIRTUAL TABLE temp.boxes USING rtree(id, x0, x1)",
      "INSERT INTO boxes VALUES (1, 0, 10), (2, 5, 15), (3, 20, 30)",
      "SELECT id FROM boxes WHERE x1 >= 8 AND x0 <= 12 ORDER BY id",
      // (A WITHOUT ROWID table's primary key has an index row of its own here.)
      "SELECT name FROM sqlite_temp_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name",
      "SELECT name FROM sqlite_master ORDER BY name",
      "BEGIN",
      "INSERT INTO docs VALUES ('quick undo')",
      "ROLLBACK",
      "SELECT count(*) FROM docs WHERE docs MATCH 'quick'",
      "DROP TABLE docs",
      "DROP TABLE temp.boxes",
      "SELECT name FROM sqlite_temp_master ORDER BY name",
  });
}

// Two sessions of one database each have their own temporary table of the
// same name, as two SQLite connections on one file do; the temporary
// database is gone after a reopen.
TEST(TempDifferential, EachSessionHasItsOwnTempDatabase) {
  const std::string dir = testing::fresh_dir("temp_sessions");
  const std::string ours_path = dir + "/ours.tvb";
  const std::string theirs_path = dir + "/theirs.db";
  {
    auto db = connect::Database::open(ours_path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection ours[2] = {db->connect(1), db->connect(2)};
    oracle::Database theirs[2] = {oracle::Database(theirs_path), oracle::Database(theirs_path)};
    const std::vector<std::pair<int, std::string>> script = {
        {0, "CREATE TABLE shared(a)"},
        {0, "CREATE TEMP TABLE mine(a)"},
        {1, "SELECT * FROM mine"},
        {1, "CREATE TEMP TABLE mine(b, c)"},
        {0, "INSERT INTO mine VALUES (1)"},
        {1, "INSERT INTO mine VALUES (2, 3)"},
        {0, "SELECT * FROM mine"},
        {1, "SELECT * FROM mine"},
        {1, "INSERT INTO shared SELECT b FROM mine"},
        {0, "SELECT * FROM shared"},
        {1, "SELECT name, sql FROM sqlite_temp_master"},
        {0, "DROP TABLE mine"},
        {1, "SELECT * FROM mine"},
        {0, "SELECT * FROM mine"},
    };
    // Without a temporary database, temp's header values are not there to read.
    auto absent = ours[1].query("PRAGMA temp.user_version");
    ASSERT_FALSE(absent);
    EXPECT_EQ(std::string(absent.error().message()), "that pragma names a database that is not attached");
    // A statement prepared by one session reads that session's table even
    // when the other session ran in between.
    ASSERT_TRUE(ours[0].execute_batch("CREATE TEMP TABLE prepared(a); INSERT INTO prepared VALUES (10)"));
    ASSERT_TRUE(ours[1].execute_batch("CREATE TEMP TABLE prepared(a); INSERT INTO prepared VALUES (20)"));
    auto statement = ours[0].prepare("SELECT a FROM prepared");
    ASSERT_TRUE(statement) << statement.error().to_string();
    EXPECT_EQ(testing::integer_of(ours[1], "SELECT a FROM prepared"), 20);
    auto stepped = statement->step();
    ASSERT_TRUE(stepped && *stepped);
    EXPECT_EQ(statement->column(0)->as_integer(), 10);
    ASSERT_TRUE(ours[0].execute_batch("DROP TABLE prepared") && ours[1].execute_batch("DROP TABLE prepared"));
    for (const auto& [who, sql] : script) {
      const oracle::QueryResult expected = theirs[who].query(sql);
      Result<Outcome> got = ours[who].query(sql);
      ASSERT_EQ(bool(got), expected.status.ok()) << who << ": " << sql << ": "
                                                  << (got ? expected.status.message : got.error().to_string());
      if (!got) {
        EXPECT_EQ(std::string(got.error().message()), expected.status.message) << sql;
        continue;
      }
      EXPECT_TRUE(oracle::same_rows_in_order(testing::cells_of(got->rows), expected.rows)) << who << ": " << sql;
    }
  }
  auto reopened = connect::Database::open(ours_path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  connect::Connection again = reopened->connect(1);
  EXPECT_FALSE(again.query("SELECT * FROM mine"));
  EXPECT_EQ(testing::integer_of(again, "SELECT count(*) FROM shared"), 1);
  // Nothing of the temporary databases was written beside the file.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with("temp")) << entry.path();
  std::filesystem::remove_all(dir);
}

// A few thousand rows at once, by INSERT … SELECT and CREATE TABLE … AS,
// into temp and into an attached database: every row lands, and both files
// check clean afterwards.
TEST(TempDifferential, ManyRowsAtOnceIntoTempAndAttached) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "CREATE TEMP TABLE t(a, b)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t SELECT i, printf('%040d', i) FROM n",
      "SELECT count(*), sum(a), min(b), max(b) FROM t",
      "CREATE TEMP TABLE t2 AS SELECT * FROM t",
      "SELECT count(*), sum(a) FROM t2",
      "PRAGMA temp.integrity_check",
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.u(a, b)",
      "INSERT INTO aux.u SELECT * FROM t",
      "CREATE TABLE aux.u2 AS SELECT * FROM t WHERE a % 2 = 0",
      "SELECT (SELECT count(*) FROM aux.u), (SELECT count(*) FROM aux.u2)",
      "PRAGMA aux.integrity_check",
      "PRAGMA temp.integrity_check",
  });
}

// VACUUM of temp keeps its rows, also before temp holds anything.
TEST(TempDifferential, VacuumOfTemp) {
  EnginePair pair = memory_pair();
  run_script(pair, {
      "VACUUM temp",
      "CREATE TEMP TABLE t(a, b UNIQUE)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO t SELECT i, 'v' || i FROM n",
      "DELETE FROM t WHERE a % 2 = 0",
      "VACUUM temp",
      "SELECT count(*), sum(a) FROM t",
      "PRAGMA temp.integrity_check",
      "INSERT INTO t VALUES(-1, 'after')",
      "SELECT count(*), sum(a) FROM t",
      "VACUUM nosuch",
  });
}

}  // namespace
}  // namespace qv::engine
