// execute_many beside SQLite running the same rows through one prepared
// statement in a loop: the table afterwards, the running total, changes(),
// total_changes(), last_insert_rowid() and the error of a row that fails part
// way (its status and its text), in autocommit and inside a transaction.
// Inside a transaction most of these INSERTs go to the engine in one pass;
// whatever road they take, what a caller sees is the loop's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "driver/connection.h"
#include "driver/tests/oracle_cells.h"

namespace qv::driver {
namespace {

using value::Value;

using testing::cell_of;

// Turns the driver's rows into the oracle's cells, so both sides are compared by one equality and
// printed by one function.
std::vector<oracle::Row> rows_of(const rows::Rows& got) {
  std::vector<oracle::Row> out;
  for (const std::vector<Value>& row : got.rows) {
    oracle::Row& cells = out.emplace_back();
    for (const Value& v : row) cells.push_back(cell_of(v));
  }
  return out;
}

// Short builders for the rows below. s and b take the same std::string and differ in the kind they
// make, so s("") is an empty text and b("") an empty blob, and neither is a NULL.
Value i(std::int64_t v) { return Value::integer(v); }
Value r(double v) { return Value::real(v); }
Value s(std::string v) { return Value::text(std::move(v)); }
Value b(std::string v) { return Value::blob(std::move(v)); }
Value n() { return Value::null(); }

// One table, one INSERT and its rows, run on both sides. The schema must make a table t, unless
// the case also brings its own checks.
struct Case {
  const char* name;
  const char* schema;  // tables, indexes, triggers and rows already there
  const char* insert;
  ParamRows rows;
  bool one_pass;                                                        // runs_at_once inside a transaction
  // A WITHOUT ROWID table has no rowid column and must replace this query. Each query needs an
  // ORDER BY, since rows are compared by position.
  std::vector<const char*> checks = {"SELECT rowid, * FROM t ORDER BY rowid"};  // compared after the rows
};

// The cases marked false are those that need the loop: a conflict clause in the statement or on a
// column, a trigger, parameters out of order, rows uneven or narrower than the parameters, and
// fewer than two rows. An ordinary constraint that fails part way does not rule out one pass, so
// those cases are marked true.
std::vector<Case> cases() {
  // 300,000 bytes are more than SQLite's largest page of 65,536, so the value has to spread over
  // several pages.
  const std::string big(300000, 'q');
  const std::string nul_text("a\0b", 3);
  // In the first case the row after the largest rowid brings its own id, -4. With a NULL there
  // SQLite would have to pick an unused rowid at random, and the sides could not be compared.
  // Texts such as '12' test the conversion to the column's type, which typeof makes visible. In
  // the UNIQUE case x and y go in, the second x fails and z is not tried, so the total is 2.
  return {
      {"every type into typed columns",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, x REAL, w TEXT, y BLOB, z)",
       "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
       {{n(), i(1), r(1.5), s("one"), b(std::string("\x00\xff", 2)), n()},
        {i(10), s("12"), i(3), i(5), s("text"), r(-0.0)},
        {n(), r(2.0), s("2.5"), r(0.25), n(), b("")},
        {i(9223372036854775807), i(-9223372036854775807 - 1), r(1e308), s(big), b(big), s(nul_text)},
        {i(-4), n(), n(), n(), n(), s("")}},
       true,
       {"SELECT rowid, *, typeof(n), typeof(x), typeof(w), typeof(y), typeof(z) FROM t ORDER BY rowid"}},
      {"an index and rows already there",
       "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c); CREATE INDEX tb ON t(b, c);"
       "INSERT INTO t VALUES (100, 'm', 1), (200, 'a', 2)",
       "INSERT INTO t VALUES (?1, ?2, ?3)",
       {{n(), s("k"), i(3)}, {i(50), s("a"), n()}, {n(), s("z"), r(0.5)}},
       true,
       {"SELECT rowid, * FROM t ORDER BY rowid", "SELECT b, c, a FROM t INDEXED BY tb ORDER BY b, c"}},
      {"a UNIQUE conflict part way into an empty table",
       "CREATE TABLE t(a, b UNIQUE)",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("y")}, {i(3), s("x")}, {i(4), s("z")}},
       true},
      {"a UNIQUE index conflict part way into a table with rows",
       "CREATE TABLE t(a, b); CREATE UNIQUE INDEX tu ON t(b); INSERT INTO t VALUES (0, 'w')",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("w")}, {i(3), s("z")}},
       true,
       {"SELECT rowid, * FROM t ORDER BY rowid", "SELECT b FROM t INDEXED BY tu ORDER BY b"}},
      {"a rowid taken part way",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (5, 'old')",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(3), s("a")}, {i(4), s("b")}, {i(5), s("c")}, {i(6), s("d")}},
       true},
      {"NOT NULL broken by the second row",
       "CREATE TABLE t(a NOT NULL, b)",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), i(1)}, {n(), i(2)}, {i(3), i(3)}},
       true},
      {"CHECK broken by the last row",
       "CREATE TABLE t(a, b CHECK (b > 0))",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), i(1)}, {i(2), i(2)}, {i(3), i(-3)}},
       true},
      {"a STRICT column refusing a text",
       "CREATE TABLE t(a INTEGER, b TEXT) STRICT",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), s("a")}, {s("7"), s("b")}, {s("x"), s("c")}},
       true},
      {"a WITHOUT ROWID key taken part way",
       "CREATE TABLE t(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
       "INSERT INTO t VALUES (?1, ?2)",
       {{s("b"), i(1)}, {s("a"), i(2)}, {s("b"), i(3)}},
       true,
       {"SELECT * FROM t ORDER BY k"}},
      {"OR IGNORE",
       "CREATE TABLE t(a, b UNIQUE)",
       "INSERT OR IGNORE INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("x")}, {i(3), s("y")}},
       false},
      {"OR REPLACE",
       "CREATE TABLE t(a, b UNIQUE); INSERT INTO t VALUES (0, 'y')",
       "INSERT OR REPLACE INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("x")}, {i(3), s("y")}},
       false},
      {"OR FAIL",
       "CREATE TABLE t(a, b UNIQUE)",
       "INSERT OR FAIL INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("y")}, {i(3), s("x")}, {i(4), s("z")}},
       false},
      {"OR ROLLBACK",
       "CREATE TABLE t(a, b UNIQUE)",
       "INSERT OR ROLLBACK INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("y")}, {i(3), s("x")}, {i(4), s("z")}},
       false},
      {"a column's ON CONFLICT IGNORE",
       "CREATE TABLE t(a, b UNIQUE ON CONFLICT IGNORE)",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("x")}, {i(3), s("y")}},
       false},
      {"a trigger",
       "CREATE TABLE t(a, b UNIQUE); CREATE TABLE log(a, n);"
       "CREATE TRIGGER tl AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a, (SELECT count(*) FROM t)); END",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}, {i(2), s("y")}, {i(3), s("x")}},
       false,
       {"SELECT rowid, * FROM t ORDER BY rowid", "SELECT rowid, * FROM log ORDER BY rowid"}},
      {"parameters out of order",
       "CREATE TABLE t(a, b)",
       "INSERT INTO t VALUES (?2, ?1)",
       {{i(1), s("x")}, {i(2), s("y")}},
       false},
      {"rows of unequal length",
       "CREATE TABLE t(a, b, c)",
       "INSERT INTO t VALUES (?1, ?2, ?3)",
       {{i(1), i(2), i(3)}, {i(4), i(5)}, {i(6), i(7), i(8)}},
       false},
      {"rows narrower than the parameters",
       "CREATE TABLE t(a, b, c)",
       "INSERT INTO t VALUES (?1, ?2, ?3)",
       {{i(1), i(2)}, {i(4), i(5)}},
       false},
      {"one row",
       "CREATE TABLE t(a, b)",
       "INSERT INTO t VALUES (?1, ?2)",
       {{i(1), s("x")}},
       false},
      {"no rows",
       "CREATE TABLE t(a, b)",
       "INSERT INTO t VALUES (?1, ?2)",
       {},
       false},
  };
}

// What one side left: the total it counted, the session's counters, the
// error that stopped it and the tables after the commit.
struct Seen {
  // Rows counted over the whole run, whereas changes holds what the last statement reported.
  std::uint64_t total = 0;
  std::int64_t changes = 0;
  std::int64_t total_changes = 0;
  std::int64_t last_rowid = 0;
  bool failed = false;
  // Stays empty when no row fails, so it can be compared without looking at failed first.
  std::string message;
  // One entry for each check, in the order of the checks; the comparison pairs them by index.
  std::vector<std::vector<oracle::Row>> tables;
};

// The reference: a plain loop of one prepared statement that stops at the first row to fail.
Seen through_sqlite(const Case& c, bool in_transaction) {
  oracle::Database lite;
  Seen seen;
  EXPECT_TRUE(lite.execute(c.schema).ok());
  if (in_transaction) {
    EXPECT_TRUE(lite.execute("BEGIN").ok());
  }
  oracle::Statement insert = lite.prepare(c.insert);
  EXPECT_TRUE(insert.ok()) << insert.status();
  for (const std::vector<Value>& row : c.rows) {
    insert.reset();
    // SQLite keeps bound values through a reset. Without this a short row would inherit from the
    // one before: after (1, 2, 3) the row (4, 5) would store 3 in c where it should store NULL.
    insert.clear_bindings();
    for (std::size_t p = 0; p < row.size(); ++p) insert.bind(static_cast<int>(p + 1), cell_of(row[p]));
    (void)insert.next();
    // The outcome of the step is read from the statement's status. The rows before the failure
    // stay counted, and the failing one adds nothing.
    if (!insert.ok()) {
      seen.failed = true;
      seen.message = insert.status().message;
      break;
    }
    // Added up row by row because changes() speaks of the latest statement. A row that OR IGNORE
    // skips adds 0, so x, x, y comes to 2.
    seen.total += static_cast<std::uint64_t>(lite.changes());
  }
  insert.reset();
  // The counters are read before the COMMIT and the checks, at the same point as on the driver's
  // side.
  seen.changes = lite.changes();
  seen.total_changes = lite.total_changes();
  seen.last_rowid = lite.query("SELECT last_insert_rowid()").rows.at(0).at(0).integer;
  // The result is dropped because the COMMIT may rightly fail: after OR ROLLBACK has undone the
  // transaction there is none left to commit.
  if (in_transaction) (void)lite.execute("COMMIT");
  for (const char* check : c.checks) seen.tables.push_back(lite.query(check).rows);
  return seen;
}

// The same steps as through_sqlite, in the same order, with execute_many in place of the loop. An
// early return leaves a Seen without tables, and the comparison then fails on their number.
Seen through_driver(const Case& c, bool in_transaction) {
  Seen seen;
  auto db = Database::open(":memory:", {});
  EXPECT_TRUE(db);
  if (!db) return seen;
  Connection conn = db->connect();
  EXPECT_TRUE(conn.execute_batch(c.schema));
  if (in_transaction) {
    EXPECT_TRUE(conn.execute_batch("BEGIN"));
  }
  auto insert = conn.prepare(c.insert);
  EXPECT_TRUE(insert) << insert.error().display();
  if (!insert) return seen;
  // Asked before the rows are run and with the transaction already open, as the answer depends on
  // both.
  auto at_once = insert->runs_at_once(c.rows);
  EXPECT_TRUE(at_once) << at_once.error().display();
  // In autocommit the answer is false for every case. Without this check a case meant for the one
  // pass could fall back to the loop and still agree with SQLite, and the pass would go untested.
  EXPECT_EQ(at_once.value_or(false), in_transaction && c.one_pass);
  // The total is added to, not set.
  std::uint64_t total = 7;
  // In the UNIQUE case the total goes from 7 to 9 although the call fails, and 2 is what gets
  // compared: rows done before the error are counted.
  auto ran = insert->execute_many(c.rows, total);
  seen.total = total - 7;
  if (!ran) {
    seen.failed = true;
    seen.message = ran.error().message;
  }
  seen.changes = static_cast<std::int64_t>(conn.changes());
  seen.total_changes = static_cast<std::int64_t>(conn.total_changes());
  seen.last_rowid = conn.last_insert_rowid();
  if (in_transaction) (void)conn.execute_batch("COMMIT");
  for (const char* check : c.checks) {
    auto rows = conn.query_all(check, {});
    EXPECT_TRUE(rows) << rows.error().display();
    // A check that fails still adds an empty table, so later tables keep the index of their check.
    seen.tables.push_back(rows ? rows_of(*rows) : std::vector<oracle::Row>{});
  }
  return seen;
}

TEST(ExecuteManyDifferential, TheRowsLeaveWhatSQLitesLoopLeaves) {
  for (const Case& c : cases()) {
    // Each case runs twice on new databases. The rows that go in one pass inside a transaction go
    // through the loop in autocommit, so both roads are held to the same SQLite result.
    for (bool in_transaction : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_transaction ? ", in a transaction" : ", autocommit"));
      const Seen expected = through_sqlite(c, in_transaction);
      const Seen got = through_driver(c, in_transaction);
      EXPECT_EQ(got.failed, expected.failed);
      EXPECT_EQ(got.message, expected.message);
      EXPECT_EQ(got.total, expected.total);
      EXPECT_EQ(got.changes, expected.changes);
      EXPECT_EQ(got.total_changes, expected.total_changes);
      EXPECT_EQ(got.last_rowid, expected.last_rowid);
      // The sizes are asserted, not just expected, because the loops below index both sides by the
      // expected counts.
      ASSERT_EQ(got.tables.size(), expected.tables.size());
      for (std::size_t t = 0; t < expected.tables.size(); ++t) {
        SCOPED_TRACE(c.checks[t]);
        ASSERT_EQ(got.tables[t].size(), expected.tables[t].size());
        for (std::size_t row = 0; row < expected.tables[t].size(); ++row)
          EXPECT_EQ(got.tables[t][row], expected.tables[t][row]) << "row " << row << ": " << oracle::show(got.tables[t][row])
                                                                 << " beside " << oracle::show(expected.tables[t][row]);
      }
    }
  }
}

}  // namespace
}  // namespace qv::driver
