// PRAGMA compared with SQLite on one schema: the schema pragmas, the
// database list, the settings and their clamps, user_version across
// ROLLBACK, and recursive triggers.
//
// Deliberate differences, not compared here:
// - compile_options, function_list, module_list, pragma_list and
//   collation_list list this engine's own options, functions, modules,
//   pragma names and collations;
// - data_version always answers 1; max_page_count, page_count,
//   freelist_count and page_size follow this engine's page format;
// - busy_timeout starts at the file system's wait (5000 ms by default),
//   where SQLite starts at 0;
// - journal_mode answers "wal" for a file, since the engine always logs, and
//   refuses a switch to another mode;
// - key is refused (a key is given at open); rekey and encryption speak of
//   this engine's encryption at rest;
// - bytecode, tables_used and sqlite_stmt, which the oracle build lacks;
// - foreign_key_check of a missing table fails with MISUSE (21), where
//   SQLite fails with ERROR (1); the message is the same;
// - locking_mode and encoding refuse a value they cannot take, where SQLite
//   ignores it; encoding set to UTF-8 answers "UTF-8", where SQLite answers
//   nothing; SQLite's locking_mode of a database in memory follows rules of
//   its pager that this engine has no use for;
// - schema_version given a value answers the version and writes nothing,
//   where SQLite sets it; after creating a full-text table, whose shadow
//   tables SQLite makes one statement each, it counts one;
// - synchronous inside a transaction fails with MISUSE (21), where SQLite
//   fails with ERROR (1); the message is the same.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

EnginePair schema_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  const char* schema[] = {
      "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', code VARCHAR(10) UNIQUE)",
      ("CREATE TABLE c(a INTEGER, b TEXT COLLATE NOCASE, pid INTEGER REFERENCES p(id) ON DELETE CASCADE, "
       "q INT REFERENCES p ON UPDATE SET NULL, PRIMARY KEY(a DESC, b)) WITHOUT ROWID"),
      "CREATE TABLE o(k INTEGER, ref INTEGER REFERENCES gone(x), UNIQUE(ref, k)) STRICT",
      "CREATE VIEW v(k, n) AS SELECT id, name FROM p",
      "CREATE VIEW v2 AS SELECT CAST(a AS INTEGER) AS ci, b || 'x' AS cat, code, a + 1 AS sum, 'lit' AS l FROM c, p",
      "CREATE VIEW v3 AS SELECT code FROM p UNION SELECT 1",
      "CREATE TABLE g(x INTEGER, y AS (x * 2), z TEXT AS (x || 'z') STORED, w REAL DEFAULT 1.5)",
  };
  for (const char* sql : schema) EXPECT_TRUE(pair.same(sql));
  return pair;
}

TEST(PragmaDifferential, SchemaPragmas) {
  EnginePair pair = schema_pair();
  const char* statements[] = {
      "PRAGMA table_info(p)", "PRAGMA table_info('c')", "PRAGMA main.table_info(o)", "PRAGMA table_xinfo(p)", "PRAGMA table_info(g)", "PRAGMA table_xinfo(g)",
      "PRAGMA table_info(v)", "PRAGMA table_info(v2)", "PRAGMA table_info(v3)", "PRAGMA table_info(sqlite_master)",
      "PRAGMA table_info(missing)", "PRAGMA table_info", "PRAGMA TABLE_INFO(P)",
      "PRAGMA index_list(p)", "PRAGMA index_list(c)", "PRAGMA index_list(o)", "PRAGMA index_list(missing)",
      "PRAGMA index_info(sqlite_autoindex_p_1)", "PRAGMA index_xinfo(sqlite_autoindex_p_1)",
      "PRAGMA index_xinfo(sqlite_autoindex_c_1)", "PRAGMA index_xinfo(sqlite_autoindex_o_1)",
      "PRAGMA index_info(nosuch)", "PRAGMA foreign_key_list(c)", "PRAGMA foreign_key_list(o)",
      "PRAGMA foreign_key_list(p)", "PRAGMA database_list",
  };
  for (const char* sql : statements) EXPECT_TRUE(pair.same(sql));
  // The order of table_list is SQLite's hash order; the rows are compared as a set.
  for (const char* sql : {"PRAGMA table_list", "PRAGMA table_list(c)", "PRAGMA main.table_list",
                          "PRAGMA table_list(sqlite_master)", "PRAGMA table_list(sqlite_temp_master)",
                          "PRAGMA table_list(sqlite_schema)", "PRAGMA table_list(sqlite_temp_schema)"})
    EXPECT_TRUE(pair.same(sql, false));
}

TEST(PragmaDifferential, ForeignKeyCheck) {
  EnginePair pair = schema_pair();
  const char* statements[] = {
      "INSERT INTO p VALUES(1, 'a', 'x1'), (2, 'b', 'x2')",
      "INSERT INTO c VALUES(3, 'k', 9, 1), (1, 'k', 1, 7), (2, 'k', 8, 8), (4, 'k', NULL, NULL)",
      "INSERT INTO o VALUES(5, 3), (6, NULL), (4, 4)",
      "PRAGMA foreign_key_check(o)",
      "PRAGMA foreign_key_check(p)",
      "DELETE FROM c",
      "PRAGMA foreign_key_check(c)",
  };
  for (const char* sql : statements) EXPECT_TRUE(pair.same(sql));
  // The child tables come in SQLite's hash order; each one's rows in rowid order.
  EXPECT_TRUE(pair.same("PRAGMA foreign_key_check", false));
  Result<Outcome> missing = pair.connection.query("PRAGMA foreign_key_check(Nope)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such table: nope");
}

// A child table whose columns take the names rowid, _rowid_ and oid still
// has its row ids named in the check's rows; one of the names left over
// reaches them as usual.
TEST(PragmaDifferential, ForeignKeyCheckOfAChildWhoseColumnsTakeTheRowidNames) {
  EnginePair pair = schema_pair();
  const char* statements[] = {
      "CREATE TABLE k(a REFERENCES p(id), rowid, _rowid_, oid)",
      "CREATE TABLE k2(a REFERENCES p(id), rowid, oid)",
      "CREATE TABLE k3(a REFERENCES gone(id), rowid, _rowid_, oid)",
      "INSERT INTO p VALUES(8, 'a', 'x8')",
      "INSERT INTO k VALUES(9, 1, 2, 3), (NULL, 4, 5, 6), (8, 7, 8, 9), (7, 10, 11, 12)",
      "INSERT INTO k2 VALUES(9, 1, 2)",
      "INSERT INTO k3 VALUES(9, 1, 2, 3)",
      "PRAGMA foreign_key_check(k)",
      "PRAGMA foreign_key_check(k2)",
      "PRAGMA foreign_key_check(k3)",
      "SELECT * FROM pragma_foreign_key_check('k')",
  };
  for (const char* sql : statements) EXPECT_TRUE(pair.same(sql));
}

TEST(PragmaDifferential, SettingsAndClamps) {
  EnginePair pair = schema_pair();
  const char* statements[] = {
      // fresh values
      "PRAGMA automatic_index", "PRAGMA foreign_keys", "PRAGMA encoding", "PRAGMA locking_mode",
      "PRAGMA recursive_triggers", "PRAGMA defer_foreign_keys", "PRAGMA query_only", "PRAGMA secure_delete",
      "PRAGMA temp_store", "PRAGMA synchronous", "PRAGMA user_version", "PRAGMA application_id",
      "PRAGMA short_column_names", "PRAGMA count_changes", "PRAGMA journal_size_limit", "PRAGMA wal_autocheckpoint",
      "PRAGMA cell_size_check", "PRAGMA threads", "PRAGMA legacy_alter_table", "PRAGMA writable_schema",
      "PRAGMA trusted_schema", "PRAGMA ignore_check_constraints", "PRAGMA full_column_names",
      "PRAGMA reverse_unordered_selects", "PRAGMA analysis_limit", "PRAGMA journal_mode", "PRAGMA wal_checkpoint",
      "PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA journal_mode = bogus",
      // settings and their clamps
      "PRAGMA threads = 20", "PRAGMA threads", "PRAGMA threads = -1", "PRAGMA threads",
      "PRAGMA journal_size_limit = -7", "PRAGMA journal_size_limit = 4096", "PRAGMA journal_size_limit",
      "PRAGMA wal_autocheckpoint = -3", "PRAGMA wal_autocheckpoint = 50", "PRAGMA wal_autocheckpoint",
      "PRAGMA count_changes = yes", "PRAGMA count_changes", "PRAGMA cell_size_check = on", "PRAGMA cell_size_check",
      "PRAGMA busy_timeout = -5", "PRAGMA busy_timeout = 2500", "PRAGMA busy_timeout", "PRAGMA main.busy_timeout(70)",
      "PRAGMA synchronous = OFF", "PRAGMA synchronous", "PRAGMA synchronous = normal", "PRAGMA synchronous",
      "PRAGMA synchronous = extra", "PRAGMA synchronous", "PRAGMA synchronous = 2", "PRAGMA synchronous",
      "PRAGMA temp_store = 2xyz", "PRAGMA temp_store", "PRAGMA temp_store = FILE", "PRAGMA temp_store",
      "PRAGMA temp_store = default", "PRAGMA temp_store", "PRAGMA temp_store = memory", "PRAGMA temp_store",
      "PRAGMA secure_delete = fast", "PRAGMA secure_delete = FAST", "PRAGMA secure_delete", "PRAGMA secure_delete = on",
      "PRAGMA secure_delete = off", "PRAGMA secure_delete",
      "PRAGMA analysis_limit = -4", "PRAGMA analysis_limit = 300", "PRAGMA analysis_limit",
      "PRAGMA foreign_keys = 1", "PRAGMA foreign_keys", "PRAGMA foreign_keys = off", "PRAGMA foreign_keys",
      "PRAGMA legacy_alter_table = true", "PRAGMA legacy_alter_table", "PRAGMA query_only = 1", "PRAGMA query_only",
      "PRAGMA query_only = 0", "PRAGMA automatic_index = no", "PRAGMA automatic_index",
      "PRAGMA case_sensitive_like", "PRAGMA case_sensitive_like = 1",
      "SELECT 'a' LIKE 'A'", "PRAGMA case_sensitive_like = 0", "SELECT 'a' LIKE 'A'",
      "PRAGMA no_such_pragma", "PRAGMA no_such_pragma = 3", "PRAGMA page_size = 65536", "PRAGMA optimize",
      "PRAGMA user_version = 42", "PRAGMA user_version", "PRAGMA user_version = '-3'", "PRAGMA user_version",
      "PRAGMA application_id = 0x10", "PRAGMA application_id",
      "PRAGMA encoding",
  };
  for (const char* sql : statements) EXPECT_TRUE(pair.same(sql));
}

TEST(PragmaDifferential, VersionsAcrossRollback) {
  EnginePair pair = schema_pair();
  const char* statements[] = {
      "PRAGMA user_version = 5",
      "BEGIN", "PRAGMA user_version = 9", "PRAGMA application_id = 77", "PRAGMA user_version", "ROLLBACK",
      "PRAGMA user_version", "PRAGMA application_id",
      "BEGIN", "INSERT INTO p VALUES(10, 'n', 'c10')", "PRAGMA user_version = 11", "COMMIT", "PRAGMA user_version",
      "BEGIN", "PRAGMA foreign_keys = on", "PRAGMA foreign_keys", "COMMIT", "PRAGMA foreign_keys",
      "PRAGMA defer_foreign_keys = on", "PRAGMA defer_foreign_keys", "BEGIN", "PRAGMA defer_foreign_keys = on",
      "PRAGMA defer_foreign_keys", "COMMIT", "PRAGMA defer_foreign_keys", "BEGIN", "PRAGMA defer_foreign_keys = 1",
      "ROLLBACK", "PRAGMA defer_foreign_keys", "PRAGMA defer_foreign_keys = 1", "INSERT INTO p(id, name) VALUES(50, 'q')",
      "PRAGMA defer_foreign_keys",
      // ROLLBACK TO puts back the values its mark saw; RELEASE keeps them.
      "PRAGMA user_version = 1", "BEGIN", "PRAGMA user_version = 2", "SAVEPOINT a", "PRAGMA user_version = 3",
      "PRAGMA application_id = 4", "ROLLBACK TO a", "PRAGMA user_version", "PRAGMA application_id",
      "SAVEPOINT b", "PRAGMA user_version = 6", "RELEASE b", "PRAGMA user_version", "COMMIT", "PRAGMA user_version",
      "SAVEPOINT c", "PRAGMA user_version = 8", "ROLLBACK TO c", "RELEASE c", "PRAGMA user_version",
  };
  for (const char* sql : statements) EXPECT_TRUE(pair.same(sql)) << sql;
}

// Each statement that changes a database's schema raises its schema version
// by one; a failed one, one that finds its object already there (or not
// there) and a rolled-back one leave it.
TEST(PragmaDifferential, SchemaVersionCountsSchemaChanges) {
  EnginePair pair = testing::memory_pair();
  testing::run_script(pair, {
      "PRAGMA schema_version",
      "CREATE TABLE t(a UNIQUE, b)",
      "PRAGMA schema_version",
      "CREATE INDEX i ON t(b)",
      "CREATE VIEW v AS SELECT a FROM t",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
      "PRAGMA schema_version",
      "ALTER TABLE t ADD COLUMN c",
      "ALTER TABLE t RENAME TO t2",
      "ALTER TABLE t2 RENAME COLUMN c TO d",
      "ALTER TABLE t2 DROP COLUMN d",
      "PRAGMA schema_version",
      "DROP TRIGGER tr",
      "DROP VIEW v",
      "DROP INDEX i",
      "PRAGMA schema_version",
      "CREATE TABLE IF NOT EXISTS t2(x)",
      "DROP TABLE IF EXISTS nosuch",
      "CREATE INDEX IF NOT EXISTS j ON t2(a)",
      "CREATE INDEX IF NOT EXISTS j ON t2(a)",
      "CREATE TABLE bad(a, a)",
      "PRAGMA schema_version",
      "BEGIN",
      "CREATE TABLE x(a)",
      "SAVEPOINT s",
      "CREATE TABLE y(a)",
      "PRAGMA schema_version",
      "ROLLBACK TO s",
      "PRAGMA schema_version",
      "ROLLBACK",
      "PRAGMA schema_version",
      "CREATE TABLE w(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID",
      "ANALYZE",
      "PRAGMA schema_version",
      "ANALYZE",
      "REINDEX",
      "VACUUM",
      "PRAGMA schema_version",
      "CREATE TEMP TABLE tt(a)",
      "PRAGMA schema_version",
      "PRAGMA temp.schema_version",
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.z(a)",
      "PRAGMA aux.schema_version",
      "PRAGMA schema_version",
      "DROP TABLE t2",
      "PRAGMA schema_version",
  });
  // Given a value it answers the version as it stands and writes nothing.
  for (const char* sql : {"PRAGMA schema_version = 100", "PRAGMA schema_version"}) {
    auto rows = pair.connection.query(sql);
    ASSERT_TRUE(rows) << sql << ": " << rows.error().to_string();
    ASSERT_EQ(rows->rows.size(), 1u) << sql;
    EXPECT_EQ(rows->rows[0][0].view().as_integer(), pair.sqlite.query("PRAGMA schema_version").rows.at(0).at(0).integer)
        << sql;
  }
}

// The schema version is the file's: a reopen finds it where the schema
// changes left it.
TEST(PragmaDifferential, SchemaVersionStaysAcrossReopen) {
  const std::string dir = ::testing::TempDir() + "schema_version_" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string ours_path = dir + "/ours.tvb";
  const std::string theirs_path = dir + "/theirs.db";
  const char* steps[][3] = {
      {"CREATE TABLE t(a)", "CREATE INDEX i ON t(a)", "PRAGMA schema_version"},
      {"DROP INDEX i", "VACUUM", "PRAGMA schema_version"},
      {"CREATE TABLE u(b)", "CREATE VIEW v AS SELECT 1", "PRAGMA schema_version"},
      {"PRAGMA schema_version", "SELECT count(*) FROM sqlite_schema", "PRAGMA schema_version"},
  };
  for (const auto& step : steps) {
    auto db = connect::Database::open(ours_path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    pair.sqlite = oracle::Database(theirs_path);
    ASSERT_TRUE(pair.same("PRAGMA schema_version"));
    for (const char* sql : step) EXPECT_TRUE(pair.same(sql)) << sql;
  }
  std::filesystem::remove_all(dir);
}

TEST(PragmaDifferential, RecursiveTriggers) {
  EnginePair pair = schema_pair();
  const char* statements[] = {
      "CREATE TABLE r(n INTEGER)",
      "CREATE TRIGGER rt AFTER INSERT ON r WHEN new.n < 5 BEGIN INSERT INTO r VALUES(new.n + 1); END",
      "INSERT INTO r VALUES(1)", "SELECT n FROM r ORDER BY n",
      "PRAGMA recursive_triggers = on", "PRAGMA recursive_triggers",
      "INSERT INTO r VALUES(1)", "SELECT n FROM r ORDER BY n",
      "PRAGMA recursive_triggers = off", "DELETE FROM r", "INSERT INTO r VALUES(3)", "SELECT n FROM r ORDER BY n",
  };
  for (const char* sql : statements) EXPECT_TRUE(pair.same(sql));
}

// integrity_check of each database in its own file: temp with indexes,
// an attached one, a full-text table by name, and a prefix that names
// another database than the table's.
TEST(PragmaDifferential, IntegrityCheckOfEveryDatabase) {
  EnginePair pair = testing::memory_pair();
  testing::run_script(pair, {
      "PRAGMA temp.integrity_check",
      "CREATE TEMP TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c)",
      "CREATE INDEX temp.tc ON t(c)",
      "PRAGMA temp.integrity_check",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO t SELECT i, 'v' || i, i % 7 FROM n",
      "DELETE FROM t WHERE a % 3 = 0",
      "PRAGMA temp.integrity_check",
      "PRAGMA temp.quick_check",
      "PRAGMA integrity_check",
      "PRAGMA integrity_check(t)",
      "PRAGMA temp.integrity_check(t)",
      "CREATE VIRTUAL TABLE ft USING fts5(a, b)",
      "INSERT INTO ft VALUES('hello world', 'x y')",
      "PRAGMA integrity_check(ft)",
      "PRAGMA quick_check(ft)",
      "PRAGMA integrity_check(nosuch)",
      "ATTACH ':memory:' AS aux",
      "CREATE TABLE aux.z(a UNIQUE)",
      "INSERT INTO aux.z VALUES(1), (2)",
      "PRAGMA integrity_check(z)",
      "PRAGMA aux.integrity_check(z)",
      "PRAGMA aux.integrity_check",
      "PRAGMA main.integrity_check(z)",
      "PRAGMA integrity_check",
  });
}

// A child value matches its parent key under the parent's affinity alone,
// on insert with enforcement on and in foreign_key_check after it is off.
TEST(PragmaDifferential, ForeignKeysMatchUnderTheParentAffinity) {
  EnginePair pair = testing::memory_pair();
  const std::vector<std::string> types = {"INTEGER", "TEXT", "REAL", "NUMERIC", "BLOB"};
  const std::vector<std::string> values = {"5", "'5'", "5.0", "'5.0'", "x'35'"};
  EXPECT_TRUE(pair.same("PRAGMA foreign_keys = ON"));
  std::vector<std::string> children;
  for (std::size_t p = 0; p < types.size(); ++p) {
    for (std::size_t v = 0; v < values.size(); v += 2) {
      const std::string parent = "p" + std::to_string(p) + "_" + std::to_string(v);
      EXPECT_TRUE(pair.same("CREATE TABLE " + parent + "(k " + types[p] + " UNIQUE)"));
      EXPECT_TRUE(pair.same("INSERT INTO " + parent + " VALUES(" + values[v] + ")"));
      for (std::size_t c = 0; c < types.size(); ++c) {
        const std::string child = parent + "_c" + std::to_string(c);
        children.push_back(child);
        EXPECT_TRUE(pair.same("CREATE TABLE " + child + "(x " + types[c] + " REFERENCES " + parent + "(k))"));
        for (const std::string& value : values) EXPECT_TRUE(pair.same("INSERT INTO " + child + " VALUES(" + value + ")"));
      }
    }
  }
  EXPECT_TRUE(pair.same("PRAGMA foreign_keys = OFF"));
  for (const std::string& child : children) {
    for (const std::string& value : values) EXPECT_TRUE(pair.same("INSERT INTO " + child + " VALUES(" + value + ")"));
    EXPECT_TRUE(pair.same("PRAGMA foreign_key_check(" + child + ")"));
  }
}

}  // namespace
}  // namespace qv::engine
