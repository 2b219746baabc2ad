// Schema changes in an attached file compared with SQLite: CREATE INDEX
// (UNIQUE, partial, on expressions), DROP INDEX, REINDEX, ALTER TABLE,
// CREATE TABLE ... AS, DROP TABLE and ANALYZE of the attached database, each
// also rolled back inside a transaction; a table of the same name in the
// main database stays as it was; the file detached, attached again and
// opened by a fresh connection gives the same schema, rows, plans and
// statistics. Both engines keep their main database in memory and attach a
// file of their own format (so the main database is not compared after the
// reopen: this engine's starts empty again).
//
// Deliberate differences, not compared here:
// - sqlite_schema's rootpage column (this engine's root page numbers);
// - EXPLAIN QUERY PLAN lines are compared by their text alone;
// - the rowids of sqlite_stat1 rows (the rows are compared sorted).

#include <gtest/gtest.h>

#include <optional>

#include "engine/tests/engine_pair.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

constexpr const char* kAuxSchema =
    "SELECT type, name, tbl_name, sql FROM aux.sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name";
constexpr const char* kAuxStats = "SELECT tbl, idx, stat FROM aux.sqlite_stat1 ORDER BY tbl, idx";

// Both engines with the main database in memory and a file of each one's
// own attached as aux.
struct AttachedFilePair {
  std::string ours_aux, sqlite_aux;
  std::optional<EnginePair> pair;

  explicit AttachedFilePair(const std::string& name) {
    const std::string dir = testing::fresh_dir(name);
    ours_aux = dir + "/aux.tvb";
    sqlite_aux = dir + "/aux.db";
    open_ours();
    attach_both();
  }

  void open_ours() {
    auto db = connect::Database::open(":memory:");
    ASSERT_TRUE(db) << db.error().to_string();
    pair.emplace(std::move(*db));
  }

  void attach_both() {
    ASSERT_TRUE(pair->sqlite.query("ATTACH '" + sqlite_aux + "' AS aux").status.ok());
    auto attached = pair->connection.query("ATTACH '" + ours_aux + "' AS aux");
    ASSERT_TRUE(attached) << attached.error().to_string();
  }

  // SQLite detaches its file; this engine's connection is closed and a
  // fresh one attaches the file again.
  void reopen() {
    ASSERT_TRUE(pair->sqlite.query("DETACH aux").status.ok());
    oracle::Database sqlite = std::move(pair->sqlite);
    pair.reset();
    open_ours();
    pair->sqlite = std::move(sqlite);
    attach_both();
  }

  void run(std::initializer_list<const char*> script) {
    for (const char* sql : script) EXPECT_TRUE(pair->same(sql)) << sql;
  }

  // The plan's lines, by their text.
  ::testing::AssertionResult same_plan(const std::string& query) {
    const std::string sql = "EXPLAIN QUERY PLAN " + query;
    const oracle::QueryResult theirs = pair->sqlite.query(sql);
    Result<Outcome> mine = pair->connection.query(sql);
    if (!mine || !theirs.status.ok()) return ::testing::AssertionFailure() << sql << " failed";
    std::vector<std::string> a, b;
    for (const tree::OwnedRow& row : mine->rows) a.push_back(testing::cell_of(row.back()).bytes);
    for (const oracle::Row& row : theirs.rows) b.push_back(row.back().bytes);
    if (a != b)
      return ::testing::AssertionFailure() << sql << ": ours " << ::testing::PrintToString(a) << ", SQLite "
                                           << ::testing::PrintToString(b);
    return ::testing::AssertionSuccess();
  }

  void plans(std::initializer_list<const char*> queries) {
    for (const char* query : queries) EXPECT_TRUE(same_plan(query));
  }
};

TEST(AttachSchemaDifferential, IndexesAndStatisticsOfAnAttachedFile) {
  AttachedFilePair both("attach_schema_indexes");
  both.run({
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INTEGER)",
      "INSERT INTO t VALUES(1, 'main', 1)",
      "CREATE TABLE aux.t(a INTEGER PRIMARY KEY, b TEXT, c INTEGER)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO aux.t SELECT i, 'b' || (i * 7 % 40), i * 3 FROM n",
      "CREATE INDEX aux.tb ON t(b)",
      "CREATE UNIQUE INDEX aux.tc ON t(c)",
      "CREATE INDEX aux.tpart ON t(c) WHERE b > 'b3'",
      "CREATE INDEX aux.texpr ON t(lower(b), c % 7)",
      "CREATE INDEX aux.tb ON t(c)",
      "CREATE INDEX IF NOT EXISTS aux.tb ON t(c)",
      "CREATE UNIQUE INDEX aux.dup ON t(b)",
      "CREATE INDEX aux.nowhere ON nosuch(a)",
      kAuxSchema,
      "SELECT type, name FROM main.sqlite_schema ORDER BY name",
      "SELECT a, b FROM aux.t INDEXED BY tb WHERE b = 'b7' ORDER BY a",
      "SELECT a FROM aux.t WHERE c = 300",
      "SELECT count(*) FROM aux.t INDEXED BY tpart WHERE b > 'b3' AND c > 100",
      "SELECT a FROM aux.t INDEXED BY texpr WHERE lower(b) = 'b9' AND c % 7 = 2 ORDER BY a",
      "SELECT * FROM t",
      // The new indexes hold the rows written after them.
      "INSERT INTO aux.t VALUES(1000, 'new', 3)",
      "INSERT INTO aux.t VALUES(1001, 'b7', 5000)",
      "UPDATE aux.t SET b = 'moved' WHERE a = 14",
      "SELECT a FROM aux.t INDEXED BY tb WHERE b IN ('b7', 'moved') ORDER BY a",
      "SELECT a FROM aux.t INDEXED BY tc WHERE c = 5000",
  });
  both.plans({"SELECT a FROM aux.t WHERE b = 'b7'", "SELECT a FROM aux.t WHERE c = 300",
              "SELECT a FROM t WHERE b = 'b7'"});
  both.run({
      // Rolled back, each change goes with the batch.
      "BEGIN",
      "CREATE INDEX aux.tbc ON t(b, c)",
      "DROP INDEX aux.tc",
      "REINDEX aux.tb",
      "SELECT name FROM aux.sqlite_schema ORDER BY name",
      "ROLLBACK",
      kAuxSchema,
      "SELECT a FROM aux.t INDEXED BY tc WHERE c = 300",
      "SELECT a, b FROM aux.t INDEXED BY tb WHERE b = 'b7' ORDER BY a",
      "DROP INDEX aux.texpr",
      "REINDEX aux.tb",
      "REINDEX aux.t",
      "SELECT a, b FROM aux.t INDEXED BY tb WHERE b = 'b8' ORDER BY a",
      kAuxSchema,
      // Statistics per database: ANALYZE aux writes aux.sqlite_stat1 alone.
      "ANALYZE aux",
      kAuxStats,
      "SELECT * FROM main.sqlite_stat1",
      "CREATE INDEX tb ON t(b)",
      "ANALYZE",
      "SELECT tbl, idx, stat FROM main.sqlite_stat1 ORDER BY tbl, idx",
      kAuxStats,
      "BEGIN",
      "DELETE FROM aux.t WHERE a > 300",
      "ANALYZE aux.t",
      kAuxStats,
      "ROLLBACK",
      kAuxStats,
      "DROP INDEX aux.tpart",
      kAuxStats,
  });
  both.reopen();
  both.run({
      kAuxSchema,
      kAuxStats,
      "SELECT a, b FROM aux.t INDEXED BY tb WHERE b = 'b7' ORDER BY a",
      "SELECT a FROM aux.t INDEXED BY tc WHERE c = 5000",
      "INSERT INTO aux.t VALUES(2000, 'later', 3)",
      "SELECT count(*) FROM aux.t",
  });
  both.plans({"SELECT a FROM aux.t WHERE b = 'b7'", "SELECT a FROM aux.t WHERE c = 300"});
}

TEST(AttachSchemaDifferential, AlterAndCreateAsInAnAttachedFile) {
  AttachedFilePair both("attach_schema_alter");
  both.run({
      "CREATE TABLE p(a INTEGER PRIMARY KEY, b TEXT, c)",
      "INSERT INTO p VALUES(1, 'main', 'm')",
      "CREATE TABLE aux.p(a INTEGER PRIMARY KEY, b TEXT, c)",
      "CREATE INDEX aux.pb ON p(b)",
      "INSERT INTO aux.p VALUES(1, 'one', 10), (2, 'two', 20), (3, 'three', 30)",
      "ALTER TABLE aux.p ADD COLUMN d DEFAULT 7",
      "SELECT * FROM aux.p ORDER BY a",
      "SELECT * FROM main.p",
      "ALTER TABLE aux.p RENAME COLUMN b TO bee",
      "SELECT bee FROM aux.p INDEXED BY pb WHERE bee = 'two'",
      "SELECT b FROM main.p",
      "ALTER TABLE aux.p RENAME TO q",
      "SELECT * FROM aux.q ORDER BY a",
      "SELECT * FROM aux.p",
      "SELECT * FROM p",
      "ALTER TABLE aux.q DROP COLUMN c",
      "ALTER TABLE aux.q DROP COLUMN bee",
      "ALTER TABLE aux.q ADD COLUMN e NOT NULL",
      "ALTER TABLE aux.nosuch ADD COLUMN x",
      kAuxSchema,
      "SELECT type, name, sql FROM main.sqlite_schema ORDER BY name",
      // Rolled back, the renames and the rebuilt tree go with the batch.
      "BEGIN",
      "ALTER TABLE aux.q RENAME TO r",
      "ALTER TABLE aux.r ADD COLUMN f DEFAULT 'f'",
      "ALTER TABLE aux.r DROP COLUMN d",
      "SELECT * FROM aux.r ORDER BY a",
      "ROLLBACK",
      "SELECT * FROM aux.q ORDER BY a",
      "SELECT * FROM aux.r",
      kAuxSchema,
      // CREATE TABLE ... AS: its rows from any database, its table in aux.
      "CREATE TABLE aux.c AS SELECT a, bee FROM aux.q WHERE a < 3",
      "CREATE TABLE aux.c2 AS SELECT * FROM p",
      "SELECT * FROM aux.c ORDER BY a",
      "SELECT * FROM aux.c2",
      "CREATE TABLE aux.c AS SELECT 1",
      "CREATE TABLE aux.c4 AS SELECT nosuch FROM aux.q",
      "BEGIN",
      "CREATE TABLE aux.c3 AS SELECT 1 AS x",
      "SELECT * FROM aux.c3",
      "ROLLBACK",
      "SELECT * FROM aux.c3",
      "DROP TABLE aux.c2",
      // AUTOINCREMENT's counters follow their table in its own database.
      "CREATE TABLE aux.s(id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
      "INSERT INTO aux.s(v) VALUES('x'), ('y')",
      "ALTER TABLE aux.s RENAME TO s2",
      "SELECT * FROM aux.sqlite_sequence",
      "DROP TABLE aux.s2",
      "SELECT * FROM aux.sqlite_sequence",
      kAuxSchema,
  });
  both.reopen();
  both.run({
      kAuxSchema,
      "SELECT * FROM aux.q ORDER BY a",
      "SELECT * FROM aux.c ORDER BY a",
      "ALTER TABLE aux.c ADD COLUMN z DEFAULT 'zed'",
      "SELECT * FROM aux.c ORDER BY a",
  });
}

}  // namespace
}  // namespace qv::engine
