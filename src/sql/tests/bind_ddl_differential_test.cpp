// CREATE TABLE and CREATE INDEX errors against SQLite: the same schema, the
// same statement, the same error text (or success on both sides).
#include <gtest/gtest.h>

#include "catalog/testing/schema_fixture.h"
#include "sql/tests/bind_ddl_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

// Runs DDL statements through our parser and binder and through SQLite, both holding the same
// starting schema, and compares the error strings. An empty string stands for success on both
// sides, so one comparison covers accepted and refused statements alike. The first test takes its
// expected texts from SQLite at run time, while the second pins our own text and requires SQLite's
// to differ. The oracle really executes each probe, so it is wrapped in a savepoint and undone;
// our side only binds against a const catalog and needs no cleanup.
const std::vector<std::string> kSchema = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT COLLATE nocase, c)",
    "CREATE TABLE u(x, y)",
    "CREATE INDEX i ON t(b)",
    "CREATE VIEW v AS SELECT a FROM t",
    "CREATE TEMP TABLE tt(p)",
};

const std::vector<std::string> kStatements = {
    // column definitions
    "CREATE TABLE n(a INTEGER PRIMARY KEY AUTOINCREMENT)",
    "CREATE TABLE n(a INT PRIMARY KEY AUTOINCREMENT)",
    "CREATE TABLE n(a PRIMARY KEY AUTOINCREMENT)",
    "CREATE TABLE n(a INTEGER PRIMARY KEY DESC AUTOINCREMENT)",
    "CREATE TABLE n(a INTEGER PRIMARY KEY AUTOINCREMENT) WITHOUT ROWID",
    "CREATE TABLE n(a INTEGER, b, PRIMARY KEY(a, b AUTOINCREMENT))",
    "CREATE TABLE n(a INTEGER, PRIMARY KEY(a AUTOINCREMENT))",
    "CREATE TABLE n(a INT, PRIMARY KEY(a AUTOINCREMENT))",
    "CREATE TABLE n(a, UNIQUE(a NULLS LAST))",
    "CREATE TABLE n(a, PRIMARY KEY(a NULLS FIRST))",
    "CREATE TABLE n(a, A)",
    "CREATE TABLE n(a, b, \"A\")",
    "CREATE TABLE n(a PRIMARY KEY, b, PRIMARY KEY(b))",
    "CREATE TABLE n(a PRIMARY KEY, b PRIMARY KEY)",
    "CREATE TABLE n(a, UNIQUE(a+1))",
    "CREATE TABLE n(a, PRIMARY KEY(abs(a)))",
    "CREATE TABLE n(a, UNIQUE(a COLLATE nocase))",
    "CREATE TABLE n(a, UNIQUE(Zz))",
    "CREATE TABLE n(a, FOREIGN KEY(Zz) REFERENCES t)",
    "CREATE TABLE n(a, FOREIGN KEY(A) REFERENCES t)",
    "CREATE TABLE n(a DEFAULT (b))",
    "CREATE TABLE n(a DEFAULT (?1))",
    "CREATE TABLE n(a DEFAULT 1, b DEFAULT (-1), c DEFAULT CURRENT_TIME, d DEFAULT (abs(-2)))",
    "CREATE TABLE n(a COLLATE nosuch)",
    "CREATE TABLE n(a, UNIQUE(a COLLATE nosuch))",
    "CREATE TABLE n(a CHECK (a > (SELECT 1)))",
    "CREATE TABLE n(a, CHECK (EXISTS (SELECT 1)))",
    "CREATE TABLE n(a, b AS (random()))",
    "CREATE TABLE n(a, b AS ((SELECT 1)))",
    "CREATE TABLE n(a, b AS (n.a))",
    "CREATE TABLE n(a CHECK (zz > 0))",
    "CREATE TABLE n(a CHECK (rowid > 0))",
    "CREATE TABLE n(a CHECK (a > ?))",
    "CREATE TABLE n(a, b AS (a + ?))",
    "CREATE TABLE n(a CHECK (random() > 0))",
    "CREATE TABLE n(a) WITHOUT ROWID",
    "CREATE TABLE n(a PRIMARY KEY) WITHOUT ROWID",
    "CREATE TABLE n(a, b, PRIMARY KEY(b)) WITHOUT ROWID",
    "CREATE TABLE n(a VARCHAR(10)) STRICT",
    "CREATE TABLE n(a) STRICT",
    "CREATE TABLE n(a, b INT) STRICT",
    "CREATE TABLE n(a INT, b) STRICT",
    "CREATE TABLE n(a integer, b Text, c blob, d REAL, e any, f INT) STRICT",
    "CREATE TABLE n(a AS (1))",
    "CREATE TABLE n(x, a DEFAULT 1 AS (2))",
    "CREATE TABLE n(x, a AS (2) DEFAULT 1)",
    "CREATE TABLE n(x, a AS (2) PRIMARY KEY)",
    "CREATE TABLE n(x, a AS (x), PRIMARY KEY(a))",
    "CREATE TABLE n(x, a AS (x) STORED, b AS (a + x) VIRTUAL)",
    "CREATE TABLE n(x, a AS (zz))",
    "CREATE TABLE n(a, b AS (rowid))",
    // the name
    "CREATE TABLE t(z)",
    "CREATE TABLE T(z)",
    "CREATE TABLE v(z)",
    "CREATE TABLE i(z)",
    "CREATE TABLE main.t(z)",
    "CREATE TABLE IF NOT EXISTS t(z)",
    "CREATE TABLE IF NOT EXISTS v(z)",
    "CREATE TABLE SQLITE_x(a)",
    "CREATE TABLE sqlitex(a)",
    "CREATE TABLE Aux.n(a)",
    "CREATE TEMP TABLE main.n(a)",
    "CREATE TEMP TABLE TEMP.n(a)",
    "CREATE TEMP TABLE tt(a)",
    "CREATE TABLE tt(a)",
    "CREATE TABLE temp.tt(a)",
    // CREATE INDEX
    "CREATE INDEX n ON t(a NULLS FIRST)",
    "CREATE INDEX n ON nosuch(a)",
    "CREATE INDEX main.n ON tt(p)",
    "CREATE INDEX temp.n ON t(a)",
    "CREATE INDEX nosuch.n ON t(a)",
    "CREATE INDEX n ON v(a)",
    "CREATE INDEX sqlite_n ON t(a)",
    "CREATE INDEX n ON sqlite_master(name)",
    "CREATE INDEX U ON t(a)",
    "CREATE INDEX I ON t(a)",
    "CREATE INDEX IF NOT EXISTS i ON t(a)",
    "CREATE INDEX IF NOT EXISTS u ON t(a)",
    "CREATE INDEX n ON t(a COLLATE nosuch)",
    "CREATE INDEX n ON t(a + (SELECT 1))",
    "CREATE INDEX n ON t(random())",
    "CREATE INDEX n ON t(t.a + 1)",
    "CREATE INDEX n ON t(a) WHERE a > ?",
    "CREATE INDEX n ON t(a) WHERE a IN (SELECT 1)",
    "CREATE INDEX n ON t(a) WHERE random() > 0",
    "CREATE INDEX n ON t(zz)",
    "CREATE INDEX n ON t(a) WHERE zz > 0",
    "CREATE INDEX n ON t(rowid)",
    "CREATE UNIQUE INDEX n ON t(a COLLATE nocase, b + 1 DESC) WHERE c > 0",
    "CREATE INDEX n ON tt(p)",
};

// Both sides must start from the same objects, so a schema statement that SQLite refuses ends the
// test before any comparison is made.
TEST(BindDdlDifferential, ErrorTextsMatchSqlite) {
  const auto catalog = qv::testing::catalog_from_sql(kSchema);
  testing::SqliteOracle oracle;
  for (const std::string& create : kSchema) ASSERT_EQ(oracle.exec(create), "") << create;
  std::size_t refused = 0;
  for (const std::string& sql : kStatements) {
    // Without the savepoint, the first accepted CREATE TABLE n would stay, and later ones would
    // fail because the table exists rather than for the fault they probe.
    ASSERT_EQ(oracle.exec("SAVEPOINT probe"), "");
    const std::string want = oracle.exec(sql);
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then closes it, so
    // savepoints do not pile up from one probe to the next. This also has to work when the probed
    // statement failed.
    ASSERT_EQ(oracle.exec("ROLLBACK TO probe; RELEASE probe"), "");
    // A syntax error also lands in error, because bind_ddl returns the parser's message when there
    // is nothing to bind.
    const auto ours = testing::bind_ddl(catalog, sql);
    EXPECT_EQ(ours.error, want) << sql;
    refused += want.empty() ? 0 : 1;
  }
  // Most statements are faulty: the comparison is about error texts.
  EXPECT_GT(refused, kStatements.size() * 2 / 3);
}

// Where we deliberately answer otherwise than SQLite, with our answer and the reason.
struct Difference {
  // Executed by SQLite and bound by us, against the schema in kSchema.
  const char* sql;
  // The exact message we must give; empty means that the statement must bind.
  const char* ours;
};
const std::vector<Difference> kDifferences = {
    // SQLite checks the name (reserved, taken, unknown database) before the
    // column list; we check the column list first and the name last, so a
    // statement with both faults reports the column fault.
    {"CREATE TABLE sqlite_x(a, a)", "duplicate column name: a"},
    {"CREATE TABLE t(a, a)", "duplicate column name: a"},
    {"CREATE TABLE nosuch.n(a, a)", "duplicate column name: a"},
    // IF NOT EXISTS over an existing object still checks the definition.
    {"CREATE TABLE IF NOT EXISTS t(a, a)", "duplicate column name: a"},
    {"CREATE INDEX IF NOT EXISTS i ON t(zz)", "no such column: zz"},
    // Vector indexes and their settings are ours; SQLite has no USING clause on an index.
    {"CREATE INDEX n ON t USING ivfflat (a) WITH (lists = 4)", ""},
};

// Checks both halves of each difference, so an entry cannot outlive its reason: if the two sides
// come to agree, the entry fails here and belongs in kStatements instead.
TEST(BindDdlDifferential, DeliberateDifferences) {
  const auto catalog = qv::testing::catalog_from_sql(kSchema);
  testing::SqliteOracle oracle;
  for (const std::string& create : kSchema) ASSERT_EQ(oracle.exec(create), "") << create;
  for (const Difference& d : kDifferences) {
    ASSERT_EQ(oracle.exec("SAVEPOINT probe"), "");
    const std::string theirs = oracle.exec(d.sql);
    ASSERT_EQ(oracle.exec("ROLLBACK TO probe; RELEASE probe"), "");
    EXPECT_EQ(testing::bind_ddl(catalog, d.sql).error, d.ours) << d.sql;
    // For the ivfflat entry ours is empty, so this line demands that SQLite refuse the statement
    // with some message, whatever its wording.
    EXPECT_NE(theirs, d.ours) << d.sql;
  }
}

}  // namespace
}  // namespace qv::sql
