// Directive binding against SQLite on the same schema: the compile-time error
// text (or success) of DROP, ALTER TABLE, CREATE VIEW, CREATE TRIGGER, CREATE
// TABLE ... AS, CREATE VIRTUAL TABLE and the control statements.
//
// An ADD COLUMN that binds into a failing action reads as that action's message.
//
// Deliberate differences (not compared):
// - DROP TABLE main.nosuch and CREATE TRIGGER tr ON nosuch name the missing
//   table as written ("no such table: nosuch"); SQLite prefixes the schema
//   it searched ("no such table: main.nosuch"). Only an unknown schema
//   qualifier is shown here.
// - CREATE VIEW IF NOT EXISTS over an existing view binds without looking
//   at the query; SQLite refuses a parameter in it all the same.
// - CREATE VIEW does not bind the view's query here (it is bound when the
//   view is used); SQLite refuses a query naming a missing table or column,
//   or a column list of the wrong length, at once.
// - CREATE TRIGGER does not bind the trigger's body here; the trigger binder
//   checks it when it is created and when it fires.
// - A trigger whose ON table has no qualifier is looked up in the trigger's
//   own database only; SQLite also finds a temp table and then makes the
//   trigger a temp trigger.
// - The four ADD COLUMN verdicts (REFERENCES with a default, NOT NULL
//   without one, a non-constant default, a STORED column) are applied by the
//   engine when it runs; SQLite checks them at run time too, so both compile.
// - Savepoint and transaction state, and whether a pragma or a module
//   exists, are run-time questions in both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/tests/directive_test_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

const std::vector<std::string> kMain = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL)",
    "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT)",
    "CREATE TABLE one(x)",
    "CREATE TABLE k(a, b, c, PRIMARY KEY(a, b))",
    "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
    "CREATE INDEX t_c ON t(c)",
    "CREATE INDEX p_name ON p(name COLLATE NOCASE)",
    "CREATE VIEW v AS SELECT a, b FROM t",
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
    "CREATE TEMP TABLE tt(q)",
};
const std::vector<std::string> kAux = {"CREATE TABLE ta(a, w)"};

// What SQLite holds besides kMain: the tables ANALYZE and AUTOINCREMENT make.
const std::vector<std::string> kOurExtras = {
    "CREATE TABLE sqlite_sequence(name, seq)",
    "CREATE TABLE sqlite_stat1(tbl, idx, stat)",
};

const std::vector<std::string> kStatements = {
    // DROP
    "DROP TABLE nosuch", "DROP TABLE IF EXISTS nosuch", "DROP TABLE v", "DROP VIEW t", "DROP VIEW nosuch",
    "DROP VIEW IF EXISTS nosuch", "DROP INDEX nosuch", "DROP INDEX IF EXISTS nosuch", "DROP INDEX sqlite_autoindex_t_1",
    "DROP TRIGGER nosuch", "DROP TRIGGER IF EXISTS nosuch", "DROP TABLE sqlite_master", "DROP TABLE SQLITE_SCHEMA",
    "DROP TABLE temp.sqlite_master", "DROP TABLE sqlite_temp_master", "DROP VIEW sqlite_master",
    "DROP TABLE sqlite_sequence", "DROP TABLE sqlite_stat1", "DROP TABLE nosuchdb.t", "DROP TABLE aux.ta",
    "DROP TABLE t", "DROP TABLE tt", "DROP VIEW v", "DROP INDEX t_c", "DROP INDEX main.t_c",
    "DROP TRIGGER tr", "DROP TRIGGER main.tr", "DROP TABLE T",
    // ALTER TABLE
    "ALTER TABLE nosuch RENAME TO x", "ALTER TABLE v RENAME TO w", "ALTER TABLE v ADD COLUMN c",
    "ALTER TABLE v RENAME COLUMN a TO z", "ALTER TABLE v DROP COLUMN a", "ALTER TABLE sqlite_sequence RENAME TO s",
    "ALTER TABLE sqlite_master RENAME TO s", "ALTER TABLE t RENAME TO t_c", "ALTER TABLE t RENAME TO P",
    "ALTER TABLE t RENAME TO sqlite_x", "ALTER TABLE t RENAME TO u", "ALTER TABLE t ADD COLUMN b",
    "ALTER TABLE t ADD COLUMN B INT", "ALTER TABLE t ADD COLUMN d INTEGER PRIMARY KEY",
    "ALTER TABLE t ADD COLUMN d UNIQUE", "ALTER TABLE t ADD COLUMN d DEFAULT CURRENT_TIMESTAMP",
    "ALTER TABLE t ADD COLUMN d AS (1) STORED", "ALTER TABLE t ADD COLUMN d AS (a + 1)",
    "ALTER TABLE t ADD COLUMN d DEFAULT (-1)", "ALTER TABLE t ADD COLUMN d NOT NULL DEFAULT 0",
    "ALTER TABLE t ADD COLUMN d DEFAULT (a)", "ALTER TABLE t ADD COLUMN d DEFAULT 1 AS (2)",
    "ALTER TABLE t ADD COLUMN d COLLATE nosuch", "ALTER TABLE t RENAME COLUMN nosuch TO z",
    "ALTER TABLE t RENAME COLUMN a TO z", "ALTER TABLE t DROP COLUMN nosuch", "ALTER TABLE t DROP COLUMN a",
    "ALTER TABLE t DROP COLUMN b", "ALTER TABLE t DROP COLUMN c", "ALTER TABLE one DROP COLUMN x",
    "ALTER TABLE k DROP COLUMN b", "ALTER TABLE k DROP COLUMN c", "ALTER TABLE nosuchdb.t RENAME TO x",
    "ALTER TABLE aux.ta RENAME TO tb", "ALTER TABLE aux.ta ADD COLUMN a", "ALTER TABLE tt ADD COLUMN r",
    // CREATE VIEW
    "CREATE VIEW v2 AS SELECT ?1", "CREATE VIEW v2 AS SELECT * FROM aux.ta", "CREATE TEMP VIEW v2 AS SELECT * FROM aux.ta",
    "CREATE VIEW v2 AS SELECT * FROM main.t", "CREATE VIEW v2 AS SELECT * FROM MAIN.t", "CREATE VIEW v AS SELECT 1",
    "CREATE VIEW t AS SELECT 1", "CREATE VIEW t_c AS SELECT 1",
    "CREATE VIEW sqlite_v AS SELECT 1", "CREATE TEMP VIEW main.v2 AS SELECT 1", "CREATE TEMP VIEW temp.v2 AS SELECT 1",
    "CREATE VIEW nosuchdb.v2 AS SELECT 1", "CREATE VIEW aux.v2 AS SELECT * FROM main.t",
    "CREATE VIEW v2 AS SELECT a FROM t WHERE a IN aux.ta",
    // CREATE TRIGGER
    "CREATE TRIGGER tr2 INSTEAD OF INSERT ON t BEGIN SELECT 1; END",
    "CREATE TRIGGER tr2 INSERT ON v BEGIN SELECT 1; END",
    "CREATE TRIGGER tr2 AFTER DELETE ON v BEGIN SELECT 1; END",
    "CREATE TRIGGER tr2 BEFORE UPDATE ON v BEGIN SELECT 1; END",
    "CREATE TRIGGER tr2 INSTEAD OF INSERT ON v BEGIN SELECT 1; END",
    "CREATE TRIGGER tr2 AFTER INSERT ON aux.ta BEGIN SELECT 1; END",
    "CREATE TEMP TRIGGER tr2 AFTER INSERT ON aux.ta BEGIN SELECT 1; END",
    "CREATE TEMP TRIGGER tr2 AFTER INSERT ON aux.nosuch BEGIN SELECT 1; END",
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
    "CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN SELECT 1; END",
    "CREATE TRIGGER sqlite_tr AFTER INSERT ON t BEGIN SELECT 1; END",
    "CREATE TEMP TRIGGER temp.tr2 AFTER INSERT ON t BEGIN SELECT 1; END",
    "CREATE TRIGGER nosuchdb.tr2 AFTER INSERT ON t BEGIN SELECT 1; END",
    "CREATE TRIGGER tr2 AFTER INSERT ON t BEGIN INSERT INTO main.p VALUES (1, 'x'); END",
    "CREATE TRIGGER tr2 AFTER INSERT ON t BEGIN DELETE FROM main.p; END",
    "CREATE TRIGGER tr2 AFTER INSERT ON t BEGIN UPDATE main.p SET name = 'x'; END",
    "CREATE TEMP TRIGGER tr2 AFTER INSERT ON t BEGIN SELECT 1; END",
    // CREATE TABLE ... AS SELECT and CREATE VIRTUAL TABLE
    "CREATE TABLE t AS SELECT 1", "CREATE TABLE IF NOT EXISTS t AS SELECT 1", "CREATE TABLE v AS SELECT 1",
    "CREATE TABLE t_c AS SELECT 1", "CREATE TABLE u AS SELECT nosuch FROM t", "CREATE TABLE u AS SELECT * FROM nosuch",
    "CREATE TABLE sqlite_u AS SELECT 1", "CREATE TEMP TABLE main.u AS SELECT 1", "CREATE TABLE u AS SELECT a, b FROM t",
    "CREATE TABLE nosuchdb.u AS SELECT 1", "CREATE VIRTUAL TABLE sqlite_x USING fts5(a)",
    "CREATE VIRTUAL TABLE t_c USING fts5(a)", "CREATE VIRTUAL TABLE t USING fts5(a)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS t USING fts5(a)", "CREATE VIRTUAL TABLE nosuchdb.x USING fts5(a)",
    // PRAGMA, ATTACH, DETACH, transactions, maintenance
    "PRAGMA nosuchdb.page_size", "PRAGMA cache_size = -2000", "PRAGMA main.cache_size", "PRAGMA aux.user_version = 3",
    "ANALYZE", "ANALYZE main", "ANALYZE t", "ANALYZE t_c", "ANALYZE nosuch", "ANALYZE aux.ta", "REINDEX",
    "REINDEX nosuch", "REINDEX nocase", "REINDEX t", "REINDEX t_c", "REINDEX main.t", "VACUUM", "VACUUM main",
    "VACUUM nosuchdb", "BEGIN", "BEGIN IMMEDIATE", "COMMIT", "END", "ROLLBACK", "SAVEPOINT s", "RELEASE s",
    "ROLLBACK TO s", "DETACH aux", "ATTACH 'other.db' AS aux2",
};

// Our result for one statement: "" when it binds, else the message.
std::string our_result(const CatalogView& catalog, const std::string& text) {
  const auto binding = testing::bind_directive_text(catalog, text);
  if (!binding.ok()) return binding.error;
  if (const auto* alter = binding.directive->as<BoundDirective::AlterTable>()) {
    if (const auto* failed = std::get_if<BoundAlterAction::AddColumnError>(&alter->action.value)) {
      return failed->message;
    }
  }
  return "";
}

TEST(BindSchemaChangeDifferential, CompileErrorsMatchSqlite) {
  testing::SqliteOracle oracle;
  std::string setup = "ATTACH ':memory:' AS aux;";
  for (const std::string& create : kMain) setup += create + ";";
  setup += "CREATE TABLE aux.ta(a, w); INSERT INTO seq(v) VALUES (1); ANALYZE;";
  ASSERT_EQ(oracle.exec(setup), "");

  std::vector<std::string> ours = kMain;
  ours.insert(ours.end(), kOurExtras.begin(), kOurExtras.end());
  const CatalogSnapshot catalog = testing::directive_catalog(ours, kAux);

  for (const std::string& statement : kStatements) {
    EXPECT_EQ(our_result(catalog, statement), oracle.prepare_error(statement)) << statement;
  }
}

}  // namespace
}  // namespace qv::sql
