// CREATE INDEX and CREATE TABLE statements whose stored expressions hold
// functions or nodes the schema may not store, checked against SQLite: the
// same statement on the same schema gives the same message, or passes in both.
// A date or time call that reads the clock is accepted here as SQLite accepts
// it: the row that would store its value is refused when it is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/testing/schema_fixture.h"
#include "sql/tests/schema_checks_support.h"
#include "sql/tests/sqlite_oracle.h"

namespace qv::sql {
namespace {

const char* const kSchema = "CREATE TABLE t(x, y)";

std::string oracle_error(const std::string& sql) {
  testing::SqliteOracle oracle;
  EXPECT_EQ(oracle.exec(kSchema), "");
  return oracle.exec(sql);
}

std::string our_error(const std::string& sql) {
  static const CatalogSnapshot snapshot = qv::testing::catalog_from_sql({kSchema});
  return testing::creation_error(snapshot, sql);
}

TEST(SchemaChecksDifferential, SameMessagesAsSqlite) {
  const std::vector<std::string> statements = {
      "CREATE INDEX i ON t(x + random())",
      "CREATE INDEX i ON t(randomblob(4))",
      "CREATE INDEX i ON t(changes())",
      "CREATE INDEX i ON t(last_insert_rowid())",
      "CREATE INDEX i ON t(sqlite_version())",
      "CREATE INDEX i ON t(CURRENT_TIMESTAMP)",
      "CREATE INDEX i ON t(x) WHERE y > CURRENT_TIME",
      "CREATE TABLE g(a, b AS (a || CURRENT_DATE))",
      "CREATE INDEX i ON t(x) WHERE y > random()",
      "CREATE INDEX i ON t(x) WHERE total_changes() > 0",
      "CREATE INDEX i ON t(t.x + 1)",
      "CREATE INDEX i ON t(x) WHERE t.y > 0",
      "CREATE INDEX i ON t(x + (SELECT 1))",
      "CREATE INDEX i ON t(x) WHERE y IN (SELECT 1)",
      "CREATE INDEX i ON t(x + ?1)",
      "CREATE INDEX i ON t(x) WHERE y = :v",
      "CREATE INDEX i ON t(lower(x), date(y), strftime('%Y', x))",
      "CREATE INDEX i ON t(x COLLATE nosuch)",
      "CREATE INDEX i ON t(nosuch)",
      "CREATE INDEX i ON nosuch(x)",
      "CREATE INDEX i ON sqlite_master(name)",
      "CREATE TABLE g(a, b AS (a + random()))",
      "CREATE TABLE g(a, b AS (g.a))",
      "CREATE TABLE g(a, b AS ((SELECT 1)))",
      "CREATE TABLE g(a, b AS (a + ?))",
      "CREATE TABLE g(a, b AS (date(a, '+1 day')) STORED)",
      "CREATE TABLE g(a AS (1))",
      "CREATE TABLE g(a CHECK (a > random()))",
      "CREATE TABLE g(a CHECK (a < date('now')))",
      "CREATE TABLE g(a CHECK (a IN (SELECT 1)))",
      "CREATE TABLE g(a CHECK (g.a > 0))",
      "CREATE TABLE g(a CHECK (a > ?))",
      "CREATE TABLE g(a DEFAULT (a + 1))",
      "CREATE TABLE g(a DEFAULT (random()))",
      "CREATE TABLE g(a COLLATE nosuch)",
      "CREATE TABLE t(a)",
  };
  for (const std::string& sql : statements) EXPECT_EQ(our_error(sql), oracle_error(sql)) << sql;
}

TEST(SchemaChecksDifferential, ClockReadingCallsAreAcceptedAsInSQLite) {
  const std::vector<std::string> statements = {
      "CREATE INDEX i ON t(date('now'))",
      "CREATE INDEX i ON t(datetime(x, 'localtime'))",
      "CREATE INDEX i ON t(julianday())",
      "CREATE INDEX i ON t(x) WHERE y > unixepoch('now')",
      "CREATE TABLE g(a, b AS (time(a, 'utc')))",
      "CREATE INDEX i ON t(CURRENT_TIMESTAMP)",
      "CREATE TABLE g(a, b AS (a || CURRENT_DATE))",
  };
  for (const std::string& sql : statements) EXPECT_EQ(our_error(sql), oracle_error(sql)) << sql;
}

}  // namespace
}  // namespace qv::sql
