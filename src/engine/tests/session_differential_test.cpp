// Connections as sessions of one database: each keeps its own change
// counters and its own compiled statements, compared with two SQLite
// connections on one file. Deliberate difference: settings (PRAGMA
// foreign_keys and the rest) are shared by every session of a database
// here, where SQLite keeps them per connection, so no setting is compared.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "engine/plan_cache.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

using testing::integer_of;

struct Counters {
  std::int64_t last_insert_rowid, changes, total_changes;
  friend bool operator==(const Counters&, const Counters&) = default;
};

std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{rowid " << c.last_insert_rowid << ", changes " << c.changes << ", total " << c.total_changes << "}";
}

// What SQL sees of the counters and what the interface reads without a call.
Counters through_sql(connect::Connection& c) {
  return {integer_of(c, "SELECT last_insert_rowid()"), integer_of(c, "SELECT changes()"),
          integer_of(c, "SELECT total_changes()")};
}
Counters through_interface(const connect::Connection& c) {
  return {c.last_insert_rowid(), c.changes(), c.total_changes()};
}
Counters of_sqlite(oracle::Database& db) {
  const oracle::QueryResult rows = db.query("SELECT last_insert_rowid(), changes(), total_changes()");
  EXPECT_TRUE(rows.status.ok()) << rows.status;
  if (rows.rows.size() != 1) return {};
  return {rows.rows[0][0].integer, rows.rows[0][1].integer, rows.rows[0][2].integer};
}

TEST(SessionDifferential, EachConnectionKeepsItsOwnCounters) {
  const std::string dir = testing::fresh_dir("session_counters");
  auto db = connect::Database::open(dir + "/ours.tvb");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection ours[2] = {db->connect(1), db->connect(2)};
  oracle::Database theirs[2] = {oracle::Database(dir + "/theirs.db"), oracle::Database(dir + "/theirs.db")};
  ASSERT_TRUE(theirs[0].open_status().ok() && theirs[1].open_status().ok());

  // (connection, statement): alternating writers, a reader in between, a
  // statement that fails, and one that changes nothing.
  const std::vector<std::pair<int, std::string>> script = {
      {0, "CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)"},
      {0, "INSERT INTO t(b) VALUES ('x'), ('y'), ('z')"},
      {1, "INSERT INTO t VALUES (10, 'p')"},
      {0, "SELECT count(*) FROM t"},
      {1, "UPDATE t SET b = b || '!' WHERE a < 3"},
      {0, "INSERT INTO t VALUES (20, 'x')"},
      {1, "INSERT INTO t VALUES (30, 'p')"},  // fails: UNIQUE
      {0, "DELETE FROM t WHERE a = 99"},
      {1, "INSERT INTO t VALUES (40, 'q'); DELETE FROM t WHERE a = 3"},
      {0, "INSERT INTO t SELECT a + 100, b || '+' FROM t WHERE a < 20"},
  };
  for (const auto& [who, sql] : script) {
    const bool sqlite_ok = theirs[who].execute(sql).ok();
    EXPECT_EQ(bool(ours[who].execute_batch(sql)), sqlite_ok) << sql;
    for (int k = 0; k < 2; ++k) {
      const Counters expected = of_sqlite(theirs[k]);
      EXPECT_EQ(through_interface(ours[k]), expected) << "connection " << k << " after " << sql;
      EXPECT_EQ(through_sql(ours[k]), expected) << "connection " << k << " after " << sql;
    }
  }
  // A connection seen for the first time starts from zeros; session 0 (what
  // every plain connect() shares) is a session like the others.
  connect::Connection fresh = db->connect(7);
  EXPECT_EQ(through_interface(fresh), (Counters{0, 0, 0}));
  EXPECT_EQ(through_sql(fresh), (Counters{0, 0, 0}));
  connect::Connection plain = db->connect();
  ASSERT_TRUE(plain.execute_batch("INSERT INTO t VALUES (500, 'w')"));
  EXPECT_EQ(through_interface(db->connect()), (Counters{500, 1, 1}));
  EXPECT_EQ(ours[0].last_insert_rowid(), of_sqlite(theirs[0]).last_insert_rowid);
  std::filesystem::remove_all(dir);
}

TEST(SessionDifferential, PreparedStatementsRunInTheirOwnSession) {
  auto db = connect::Database::open("");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection a = db->connect(1), b = db->connect(2);
  ASSERT_TRUE(a.execute_batch("CREATE TABLE t(x INTEGER PRIMARY KEY)"));
  auto insert = a.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert) << insert.error().to_string();
  ASSERT_TRUE(insert->bind(1, Value::integer(5)));
  // Another session's call in between does not make the step b's.
  ASSERT_TRUE(b.execute_batch("INSERT INTO t VALUES (9)"));
  ASSERT_TRUE(insert->step());
  EXPECT_EQ(a.last_insert_rowid(), 5);
  EXPECT_EQ(b.last_insert_rowid(), 9);
  EXPECT_EQ(a.total_changes(), 1);
  EXPECT_EQ(b.total_changes(), 1);
}

TEST(SessionPlans, EachSessionCompilesItsOwnStatements) {
  auto db = connect::Database::open("");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection a = db->connect(1), b = db->connect(2);
  ASSERT_TRUE(a.execute_batch("CREATE TABLE t(x)"));
  const auto compiles = [&] { return db->state().plans().compile_count(); };
  const std::uint64_t before = compiles();
  ASSERT_TRUE(a.prepare("SELECT x FROM t"));
  ASSERT_TRUE(a.prepare("SELECT x FROM t"));
  EXPECT_EQ(compiles(), before + 1);
  ASSERT_TRUE(b.prepare("SELECT x FROM t"));
  EXPECT_EQ(compiles(), before + 2) << "another session compiles the text again";
  ASSERT_TRUE(a.prepare("SELECT x FROM t"));
  ASSERT_TRUE(b.prepare("SELECT x FROM t"));
  EXPECT_EQ(compiles(), before + 2) << "each session hits its own";
  EXPECT_EQ(db->cached_statements(), 2u);
  // The same text under two sessions is listed twice, side by side.
  auto listed = a.query("SELECT sql FROM sqlite_stmt WHERE sql LIKE 'SELECT x%'");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->rows.size(), 2u);
}

// The database-wide change total counts the rows every session's writes
// changed (an upsert, a module write and a bulk load among them) and stays
// as it is when the current session changes; each session's total is its own.
TEST(SessionPlans, TheDatabaseWideTotalCountsEverySession) {
  auto db = connect::Database::open("");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection a = db->connect(1), b = db->connect(2);
  const auto total = [&] { return db->state().counters().database_changes; };
  ASSERT_TRUE(a.execute_batch("CREATE TABLE t(x PRIMARY KEY, y); CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)"));
  ASSERT_TRUE(a.execute_batch("INSERT INTO t VALUES (1, 0), (2, 0)"));
  EXPECT_EQ(total(), 2);
  ASSERT_TRUE(b.execute_batch("INSERT INTO t VALUES (1, 5) ON CONFLICT(x) DO UPDATE SET y = excluded.y"));
  ASSERT_TRUE(b.execute_batch("INSERT INTO r VALUES (1, 0, 1), (2, 1, 2), (3, 2, 3)"));
  EXPECT_EQ(total(), 6);
  ASSERT_TRUE(a.execute_batch("CREATE TABLE u(v UNIQUE); INSERT INTO u SELECT x FROM t"));
  EXPECT_EQ(total(), 8);
  EXPECT_EQ(a.total_changes(), 4);
  EXPECT_EQ(b.total_changes(), 4);
  // Switching sessions swaps their own counters only.
  ASSERT_TRUE(a.execute_batch("SELECT 1"));
  EXPECT_EQ(total(), 8);
  EXPECT_EQ(integer_of(b, "SELECT total_changes()"), 4);
}

// A deferral of foreign-key checks ends at a session's first ordinary
// statement outside a transaction (PRAGMA and transaction control do not
// count), emptying the plan cache.
TEST(SessionPlans, FirstOrdinaryStatementOfASessionEndsADeferral) {
  auto db = connect::Database::open("");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection a = db->connect(1);
  ASSERT_TRUE(a.execute_batch("CREATE TABLE t(x)"));
  ASSERT_TRUE(a.execute_batch("PRAGMA defer_foreign_keys = ON"));
  ASSERT_TRUE(a.prepare("SELECT x FROM t"));
  EXPECT_TRUE(db->state().settings().defer_foreign_keys);
  connect::Connection b = db->connect(2);
  ASSERT_TRUE(b.prepare("PRAGMA defer_foreign_keys"));
  EXPECT_TRUE(db->state().settings().defer_foreign_keys);
  const std::size_t cached = db->cached_statements();
  ASSERT_GT(cached, 0u);
  ASSERT_TRUE(b.prepare("SELECT x FROM t"));
  EXPECT_FALSE(db->state().settings().defer_foreign_keys);
  EXPECT_EQ(db->cached_statements(), 1u) << "emptied, then b's statement kept";
}

}  // namespace
}  // namespace qv::engine
