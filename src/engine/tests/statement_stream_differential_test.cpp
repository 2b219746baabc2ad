// A query's rows handed out while it runs: stepping part of a result, then
// resetting, rebinding, running other statements of the same connection,
// writing or changing the schema before the rest is stepped reads what
// SQLite reads; the rows made before an error come before it; and the first
// step of a long scan makes about one batch of rows, not the whole result.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "sqlite-btree/testing/test_support.h"
#include "value/testing/oracle_cell.h"

namespace qv::engine {
namespace {

constexpr const char* kTable =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
    "INSERT INTO t SELECT i, i % 7, 'row-' || i FROM n;";

using oracle::cell_of;

// The same database in both engines, and statements prepared on both.
class Pair {
 public:
  Pair() {
    auto db = connect::Database::open(":memory:");
    EXPECT_TRUE(db) << db.error().to_string();
    ours_ = std::make_unique<connect::Database>(std::move(*db));
    run(kTable);
  }
  connect::Connection connection() const { return ours_->connect(); }

  // Runs a script on both; both must succeed.
  void run(const std::string& sql) {
    connect::Connection c = connection();
    Result<void> ran = c.execute_batch(sql);
    EXPECT_TRUE(ran) << sql << ": " << (ran ? "" : ran.error().to_string());
    const oracle::Status status = sqlite_.execute(sql);
    EXPECT_TRUE(status.ok()) << sql << ": " << status;
  }

  struct Both {
    connect::Statement ours;
    oracle::Statement theirs;
  };
  Both prepare(const std::string& sql) {
    connect::Connection c = connection();
    auto s = c.prepare(sql);
    EXPECT_TRUE(s) << sql;
    return Both{std::move(*s), sqlite_.prepare(sql)};
  }

  // Up to `count` rows of each, compared; whether both ended.
  static bool step_both(Both& s, std::size_t count, const std::string& what) {
    for (std::size_t i = 0; i < count; ++i) {
      Result<bool> row = s.ours.step();
      std::optional<oracle::Row> expected = s.theirs.next();
      if (!expected) {
        EXPECT_TRUE(s.theirs.ok()) << what << ": " << s.theirs.status();
        EXPECT_TRUE(row && !*row) << what << ": " << (row ? "a row more" : row.error().to_string());
        return true;
      }
      EXPECT_TRUE(row && *row) << what << ": row " << i << " missing";
      if (!row || !*row) return true;
      oracle::Row got;
      for (std::size_t c = 0; c < s.ours.column_count(); ++c) got.push_back(cell_of(*s.ours.column(c)));
      EXPECT_EQ(oracle::show(got), oracle::show(*expected)) << what << ": row " << i;
    }
    return false;
  }
  static void step_rest(Both& s, const std::string& what) {
    while (!step_both(s, 4096, what)) {
    }
  }

  connect::Database& ours() { return *ours_; }
  oracle::Database& sqlite() { return sqlite_; }

 private:
  std::unique_ptr<connect::Database> ours_;
  oracle::Database sqlite_;
};

// Part of a result stepped, the statement reset or rebound, and run again.
TEST(StatementStreamDifferential, ResetAndRebindInTheMiddle) {
  Pair pair;
  const char* queries[] = {
      "SELECT a, b, c FROM t",
      "SELECT a, c FROM t WHERE b = 3",
      "SELECT b, count(*), max(c) FROM t GROUP BY b",
      "SELECT a FROM t ORDER BY c DESC",
      "SELECT a, b FROM t WHERE a > 100 UNION ALL SELECT b, a FROM t WHERE a < 50",
  };
  for (const char* sql : queries) {
    Pair::Both s = pair.prepare(sql);
    for (std::size_t first : {std::size_t{1}, std::size_t{3000}}) {
      Pair::step_both(s, first, std::string(sql) + " before the reset");
      s.ours.reset();
      s.theirs.reset();
      Pair::step_rest(s, std::string(sql) + " after the reset");
      s.ours.reset();
      s.theirs.reset();
    }
  }
  // A new value bound while rows are still coming runs again with it (SQLite
  // takes a binding only once reset).
  Pair::Both s = pair.prepare("SELECT a, c FROM t WHERE a > ?1");
  ASSERT_TRUE(s.ours.bind(1, Value::integer(10)));
  s.theirs.bind(1, oracle::Cell::of_integer(10));
  Pair::step_both(s, 2500, "bound to 10");
  ASSERT_TRUE(s.ours.bind(1, Value::integer(4000)));
  s.theirs.reset();
  s.theirs.bind(1, oracle::Cell::of_integer(4000));
  Pair::step_rest(s, "bound to 4000");
}

// Other statements of the same connection between two steps: reads, writes
// to another table, a schema change, a transaction. The stepped rows and the
// other statements' answers are SQLite's.
TEST(StatementStreamDifferential, OtherStatementsBetweenSteps) {
  Pair pair;
  pair.run("CREATE TABLE other(x);");
  const char* between[] = {
      "SELECT count(*), sum(b) FROM t",
      "INSERT INTO other VALUES (1), (2)",
      "CREATE TABLE made_between(y)",
      "CREATE INDEX other_x ON other(x)",
      "BEGIN; INSERT INTO other VALUES (3); COMMIT",
  };
  for (const char* other : between) {
    Pair::Both s = pair.prepare("SELECT a, b, c FROM t WHERE b <> 5");
    Pair::step_both(s, 2100, std::string("before ") + other);
    pair.run(other);
    const oracle::QueryResult expected = pair.sqlite().query("SELECT count(*) FROM other");
    connect::Connection c = pair.connection();
    Result<Outcome> counted = c.query("SELECT count(*) FROM other");
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->rows.at(0).at(0).view().as_integer(), expected.rows.at(0).at(0).integer) << other;
    Pair::step_rest(s, std::string("after ") + other);
    // Run again from the start, under the schema as it stands.
    s.ours.reset();
    s.theirs.reset();
    Pair::step_rest(s, std::string("again after ") + other);
  }
  // Two statements of one connection stepped in turns.
  Pair::Both first = pair.prepare("SELECT a FROM t");
  Pair::Both second = pair.prepare("SELECT c FROM t WHERE a > 2500");
  bool first_done = false;
  bool second_done = false;
  while (!first_done || !second_done) {
    if (!first_done) first_done = Pair::step_both(first, 700, "the first of two");
    if (!second_done) second_done = Pair::step_both(second, 900, "the second of two");
  }
}

// Writes to the table being read between steps. SQLite has every row of a
// sorted or grouped result before its first one, so what it reads does not
// change; a stepped scan here reads the rows as they stood when it began.
TEST(StatementStreamDifferential, AWriteToTheTableBeingRead) {
  Pair pair;
  const char* writes[] = {
      "UPDATE t SET c = 'changed' WHERE a % 2 = 0",
      "DELETE FROM t WHERE a > 1000",
      "INSERT INTO t SELECT a + 10000, b, c FROM t WHERE a < 100",
  };
  for (const char* write : writes) {
    Pair::Both s = pair.prepare("SELECT a, b, c FROM t ORDER BY c, a");
    Pair::step_both(s, 2, std::string("sorted, before ") + write);
    connect::Connection c = pair.connection();
    Result<Outcome> before = c.query("SELECT a, b, c FROM t");
    ASSERT_TRUE(before);
    Pair::Both scan = pair.prepare("SELECT a, b, c FROM t");
    ASSERT_TRUE(*scan.ours.step());
    pair.run(write);
    Pair::step_rest(s, std::string("sorted, after ") + write);
    // The scan's rows: the table before the write.
    std::size_t at = 0;
    Result<bool> row = true;
    do {
      ASSERT_LT(at, before->rows.size()) << write;
      EXPECT_EQ(scan.ours.column(0)->as_integer(), before->rows[at][0].view().as_integer()) << write;
      ++at;
      row = scan.ours.step();
    } while (row && *row);
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(at, before->rows.size()) << write;
  }
}

// The rows made before an error come first, then SQLite's error: for a scan
// the batches before the failing one (a prefix of SQLite's rows, which it
// makes one at a time).
TEST(StatementStreamDifferential, AnErrorAfterRows) {
  Pair pair;
  const char* queries[] = {
      "SELECT a, c FROM t WHERE b <> 2 AND (a < 4800 OR abs(-9223372036854775807 - 1))",
      "SELECT CASE WHEN a = 4500 THEN abs(-9223372036854775807 - 1) ELSE a END FROM t",
  };
  for (const char* sql : queries) {
    connect::Connection c = pair.connection();
    auto s = c.prepare(sql);
    ASSERT_TRUE(s) << sql;
    const oracle::QueryResult expected = pair.sqlite().query(sql);
    ASSERT_FALSE(expected.status.ok()) << sql;
    std::size_t at = 0;
    Result<bool> row = s->step();
    while (row && *row) {
      ASSERT_LT(at, expected.rows.size()) << sql;
      oracle::Row got;
      for (std::size_t c = 0; c < s->column_count(); ++c) got.push_back(cell_of(*s->column(c)));
      EXPECT_EQ(oracle::show(got), oracle::show(expected.rows[at])) << sql << " row " << at;
      ++at;
      row = s->step();
    }
    ASSERT_FALSE(row) << sql;
    EXPECT_EQ(std::string(row.error().message()), expected.status.message) << sql;
    EXPECT_GT(at, 0u) << sql;
    EXPECT_FALSE(*s->step()) << sql;  // the error is given once
  }
}

// Another process changes the schema while a query is part stepped: the
// query goes on reading what it began on, and run again it reads the schema
// as the other left it. Two opens of one file here, two connections on one
// WAL file there.
TEST(StatementStreamDifferential, ASchemaChangeByAnotherProcessBetweenSteps) {
  sqlite::test::TempDir dir;
  const char* changes[] = {
      "INSERT INTO other VALUES (1)",
      "CREATE TABLE made(y)",
      "CREATE INDEX t_b ON t(b)",
      "ALTER TABLE t ADD COLUMN d DEFAULT 9",
      "ALTER TABLE t RENAME COLUMN c TO renamed",
      "DROP TABLE other; CREATE TABLE other(z)",
      "DELETE FROM t WHERE a % 3 = 0",
  };
  int round = 0;
  for (const char* change : changes) {
    const std::string ours_path = dir.file("streamed" + std::to_string(round) + ".tvb");
    const std::string theirs_path = dir.file("streamed" + std::to_string(round) + ".db");
    ++round;
    auto reader_db = connect::Database::open(ours_path);
    auto writer_db = connect::Database::open(ours_path);
    ASSERT_TRUE(reader_db && writer_db) << change;
    connect::Connection reader = reader_db->connect();
    connect::Connection writer = writer_db->connect();
    oracle::Database theirs_reader(theirs_path);
    oracle::Database theirs_writer(theirs_path);
    ASSERT_TRUE(theirs_reader.execute("PRAGMA journal_mode = WAL").ok());
    const std::string setup = std::string(kTable) + "CREATE TABLE other(x);";
    ASSERT_TRUE(reader.execute_batch(setup)) << change;
    ASSERT_TRUE(theirs_reader.execute(setup).ok()) << change;
    for (const char* sql : {"SELECT * FROM t", "SELECT a, b FROM t WHERE b <> 5 ORDER BY a DESC"}) {
      auto ours = reader.prepare(sql);
      ASSERT_TRUE(ours) << sql;
      Pair::Both s{std::move(*ours), theirs_reader.prepare(sql)};
      Pair::step_both(s, 2100, std::string(sql) + ", before " + change);
      if (std::string(sql) == "SELECT * FROM t") {
        Result<void> changed = writer.execute_batch(change);
        ASSERT_TRUE(changed) << change << ": " << changed.error().to_string();
        const oracle::Status status = theirs_writer.execute(change);
        ASSERT_TRUE(status.ok()) << change << ": " << status;
      }
      Pair::step_rest(s, std::string(sql) + ", after " + change);
      s.ours.reset();
      s.theirs.reset();
      Pair::step_rest(s, std::string(sql) + ", again after " + change);
      EXPECT_EQ(s.ours.column_count(), static_cast<std::size_t>(s.theirs.column_count())) << sql << ", " << change;
    }
  }
}

// A query's run goes on a stack of its own: an expression as deep as the
// depth limit allows evaluates there as SQLite evaluates it.
TEST(StatementStreamDifferential, DeepExpressionsOnTheRunsOwnStack) {
  Pair pair;
  for (int depth : {100, 990}) {
    // A left-deep sum: the tree is as deep as it has terms.
    std::string sql = "SELECT a";
    for (int i = 0; i < depth; ++i) sql += " + b";
    sql += " FROM t WHERE a < 3000";
    const oracle::QueryResult expected = pair.sqlite().query(sql);
    connect::Connection c = pair.connection();
    auto s = c.prepare(sql);
    ASSERT_TRUE(expected.status.ok()) << depth << ": " << expected.status;
    ASSERT_TRUE(s) << depth << ": " << s.error().to_string();
    std::size_t at = 0;
    Result<bool> row = s->step();
    while (row && *row) {
      ASSERT_LT(at, expected.rows.size());
      EXPECT_EQ(oracle::show(oracle::Row{cell_of(*s->column(0))}), oracle::show(expected.rows[at])) << depth;
      ++at;
      row = s->step();
    }
    ASSERT_TRUE(row) << depth << ": " << row.error().to_string();
    EXPECT_EQ(at, expected.rows.size()) << depth;
  }
}

// An equality on an index key that is not unique, for keys of no row, of
// one, of rows just within the run's first part and just past it, and of
// many: every row is SQLite's, stepped whole, or in part and then rebound.
TEST(StatementStreamDifferential, AnIndexEqualityOfFewOrManyRows) {
  Pair pair;
  pair.run(
      "CREATE TABLE u(a INTEGER PRIMARY KEY, k INT, c TEXT); CREATE INDEX uk ON u(k);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
      "INSERT INTO u SELECT i, CASE WHEN i <= 16 THEN 2000 WHEN i <= 33 THEN 2001 WHEN i <= 48 THEN 2002 "
      "WHEN i <= 1048 THEN 3000 ELSE i + 10000 END, 'u-' || i FROM n;");
  const char* queries[] = {"SELECT a, c FROM u WHERE k = ?1", "SELECT c, a + 1 FROM u WHERE k = ?1 AND a % 2 = 0"};
  for (const char* sql : queries) {
    Pair::Both s = pair.prepare(sql);
    for (std::int64_t key : {-1, 11500, 2000, 2001, 2002, 3000}) {
      const std::string what = std::string(sql) + " for " + std::to_string(key);
      for (std::size_t first : {std::size_t{1}, std::size_t{17}}) {
        ASSERT_TRUE(s.ours.bind(1, Value::integer(key)));
        s.theirs.reset();
        s.theirs.bind(1, oracle::Cell::of_integer(key));
        Pair::step_both(s, first, what);
        ASSERT_TRUE(s.ours.bind(1, Value::integer(key)));
        s.theirs.reset();
        s.theirs.bind(1, oracle::Cell::of_integer(key));
        Pair::step_rest(s, what);
      }
    }
  }
  // A query that calls a function is made once: each row's call comes once.
  connect::Connection c = pair.connection();
  auto made = std::make_shared<std::int64_t>(0);
  ASSERT_TRUE(c.create_scalar_function("counted", 1, 0, [made](std::span<const Value> args) -> Result<Value> {
    ++*made;
    return Value::integer(args[0].as_integer());
  }));
  auto counting = c.prepare("SELECT counted(a) FROM u WHERE k = 2001");
  ASSERT_TRUE(counting);
  std::int64_t rows = 0;
  Result<bool> row = counting->step();
  for (; row && *row; row = counting->step()) ++rows;
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(rows, 17);
  EXPECT_EQ(*made, 17);
}

// The first step of a long scan makes a batch of rows, not the whole result;
// a reset then stops the run, and the rows past it are never made.
TEST(StatementStream, TheFirstStepMakesOneBatch) {
  auto opened = connect::Database::open(":memory:");
  ASSERT_TRUE(opened);
  connect::Connection c = opened->connect();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE big(a INTEGER PRIMARY KEY, b);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
      "INSERT INTO big SELECT i, i * 2 FROM n;"));
  auto made = std::make_shared<std::int64_t>(0);
  ASSERT_TRUE(c.create_scalar_function("counted", 1, 0, [made](std::span<const Value> args) -> Result<Value> {
    ++*made;
    return Value::integer(args[0].as_integer());
  }));
  const char* queries[] = {"SELECT counted(a), b FROM big", "SELECT a FROM big WHERE counted(b) % 3 = 0"};
  for (const char* sql : queries) {
    *made = 0;
    auto s = c.prepare(sql);
    ASSERT_TRUE(s);
    ASSERT_TRUE(*s->step()) << sql;
    EXPECT_GT(*made, 0) << sql;
    EXPECT_LE(*made, 2 * 2048) << sql;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(*s->step());
    EXPECT_LE(*made, 2 * 2048) << sql;
    s->reset();
    const std::int64_t at_reset = *made;
    // Another statement runs at once: the stopped run holds nothing.
    Result<std::int64_t> changed = c.execute("UPDATE big SET b = b + 1 WHERE a = 1");
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_EQ(*made, at_reset) << sql;
    // Stepped to the end it makes every row once.
    *made = 0;
    std::int64_t rows = 0;
    Result<bool> row = s->step();
    while (row && *row) {
      ++rows;
      row = s->step();
    }
    ASSERT_TRUE(row);
    EXPECT_EQ(*made, 200000) << sql;
    EXPECT_GT(rows, 0) << sql;
  }
}

}  // namespace
}  // namespace qv::engine
