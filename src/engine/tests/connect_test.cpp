// The public interface: batches of SQL, transactions, binding, stepping and
// the commits that fail.

#include <gtest/gtest.h>

#include "engine/connect.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

connect::Database memory() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

std::int64_t count_of(connect::Connection& c, const std::string& table) {
  auto rows = c.query("SELECT count(*) FROM " + table);
  EXPECT_TRUE(rows) << rows.error().to_string();
  return rows ? rows->rows.at(0).at(0).view().as_integer() : -1;
}

TEST(Connect, ExecuteBatch) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  for (const char* nothing : {"", " ;; ;", "-- a comment\n/* and another */ ;", "/* unclosed"})
    EXPECT_TRUE(c.execute_batch(nothing)) << nothing;
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES(1); -- done"));
  // A failing second statement leaves the first one's work.
  auto failed = c.execute_batch("INSERT INTO t VALUES(2); INSERT INTO nowhere VALUES(3); INSERT INTO t VALUES(4)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::string(failed.error().message()), "no such table: nowhere");
  EXPECT_EQ(count_of(c, "t"), 2);
  auto changed = c.execute("UPDATE t SET a = a + 1");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
}

TEST(Connect, TransactionsDoNotNest) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a)"));
  {
    auto t = c.begin();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->execute("INSERT INTO t VALUES(1)"));
    connect::Connection other = db.connect();
    auto nested = other.begin();
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().code(), PrimaryCode::Error);
    EXPECT_EQ(std::string(nested.error().message()),
              "a transaction is already open on this database; this engine does not nest                  them, "
              "because committing the inner one would commit the outer one's work too.");
    // Dropped unfinished: rolled back.
  }
  EXPECT_EQ(count_of(c, "t"), 0);
  auto t = c.begin();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->execute("INSERT INTO t VALUES(1)"));
  ASSERT_TRUE(std::move(*t).commit());
  EXPECT_EQ(count_of(c, "t"), 1);
  EXPECT_FALSE(c.in_transaction());
}

TEST(Connect, BindingAndStepping) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b); INSERT INTO t VALUES(1, 'x'), (2, 'y')"));
  auto s = c.prepare("SELECT b FROM t WHERE a >= ?1 ORDER BY a");
  ASSERT_TRUE(s);
  for (std::uint32_t bad : {0u, 2u}) {
    auto bound = s->bind(bad, Value::integer(1));
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().code(), PrimaryCode::Range);
    EXPECT_EQ(std::string(bound.error().message()),
              "parameter " + std::to_string(bad) + " is outside the 1 this statement has");
  }
  ASSERT_TRUE(s->bind(1, Value::integer(2)));
  EXPECT_TRUE(*s->step());
  EXPECT_FALSE(*s->step());
  EXPECT_FALSE(*s->step());  // done stays done
  s->reset();
  EXPECT_TRUE(*s->step());  // the binding stayed
  EXPECT_FALSE(s->column(3));
  // A query failing part way gives the rows before the error, then the error.
  auto failing = c.prepare("SELECT CASE WHEN a = 2 THEN abs(-9223372036854775807 - 1) ELSE a END FROM t ORDER BY a");
  ASSERT_TRUE(failing);
  std::size_t rows = 0;
  Result<bool> step = failing->step();
  while (step && *step) {
    ++rows;
    step = failing->step();
  }
  ASSERT_FALSE(step);
  EXPECT_EQ(std::string(step.error().message()), "integer overflow");
  EXPECT_LE(rows, 1u);
}

// A commit whose log write or sync fails poisons the log: its batch is not
// reported committed, every later statement is refused until the database
// is opened again, and the reopen finds the batch whole or not at all (none
// of it when the commit record was never written).
TEST(Connect, FailedCommits) {
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync fails" : "write fails");
    const DbPath path = DbPath::from("commit.tvb");
    auto vfs = qv::testing::FaultVfs::create();
    {
      auto db = connect::Database::open_on(vfs, path);
      ASSERT_TRUE(db);
      connect::Connection c = db->connect();
      ASSERT_TRUE(
          c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE); INSERT INTO t VALUES(1, 'a')"));
      ASSERT_TRUE(c.execute_batch("BEGIN; INSERT INTO t VALUES(2, 'b'); UPDATE t SET b = 'z' WHERE a = 1"));
      if (sync) vfs->fail_sync_after(1);
      else vfs->fail_write_after(1);
      ASSERT_FALSE(c.execute_batch("COMMIT"));
      vfs->clear_faults();
      auto refused = c.query("SELECT * FROM t");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), PrimaryCode::Misuse);
    }
    vfs->power_cut();
    auto db = connect::Database::open_on(vfs, path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    auto rows = c.query("SELECT a, b FROM t ORDER BY a");
    ASSERT_TRUE(rows) << rows.error().to_string();
    if (rows->rows.size() == 1) {
      EXPECT_EQ(rows->rows[0][1], tree::OwnedDatum::text("a"));
    } else {
      EXPECT_TRUE(sync) << "a commit record that was never written came back";
      ASSERT_EQ(rows->rows.size(), 2u);
      EXPECT_EQ(rows->rows[0][1], tree::OwnedDatum::text("z"));
    }
  }
}

}  // namespace
}  // namespace qv::engine
