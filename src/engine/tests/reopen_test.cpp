// Closing and opening a database again: everything committed is there, the
// catalog with it, and nothing of a batch left open at the close.

#include <gtest/gtest.h>

#include "engine/connect.h"
#include "engine/tests/table_dump.h"
#include "vfs/memory.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("reopen.tvb");

connect::Database open_on(const VfsRef& vfs) {
  auto db = connect::Database::open_on(vfs, kPath);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

TEST(Reopen, KeepsCommittedRowsAndSchema) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  oracle::Database sqlite;
  const char* script =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL);"
      "INSERT INTO t VALUES(1, 'x', 1.5), (2, 'y', NULL);"
      "CREATE VIEW v AS SELECT b FROM t;"
      "CREATE TABLE w(k TEXT PRIMARY KEY, n) WITHOUT ROWID;"
      "INSERT INTO w VALUES('b', 2), ('a', 1);"
      "BEGIN; INSERT INTO t VALUES(3, 'z', 3); DROP TABLE w; COMMIT;";
  ASSERT_TRUE(sqlite.execute(script).ok());
  {
    connect::Database db = open_on(vfs);
    connect::Connection c = db.connect();
    run(c, script);
    // Left open at the close: none of it stays.
    run(c, "BEGIN; INSERT INTO t VALUES(4, 'lost', 0); CREATE TABLE gone(x)");
  }
  connect::Database db = open_on(vfs);
  connect::Connection c = db.connect();
  EXPECT_EQ(testing::dump_of(c), testing::dump_of(sqlite));
  auto view = c.query("SELECT * FROM v ORDER BY b");
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(view->rows.size(), 3u);
  // The unique index came back with its table.
  auto dup = c.execute_batch("INSERT INTO t VALUES(9, 'x', 0)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(std::string(dup.error().message()), "UNIQUE constraint failed: t.b");
  // New trees take ids past every stored one.
  run(c, "CREATE TABLE later(x); INSERT INTO later VALUES(1)");
  auto later = c.query("SELECT * FROM later");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->rows.size(), 1u);
}

// Commits still only in the log, a table created among them: the reopen
// replays them, learning the new table's tree from the replayed catalog.
TEST(Reopen, ReplaysTheLogAfterACrash) {
  auto vfs = qv::testing::FaultVfs::create();
  oracle::Database sqlite;
  {
    connect::Database db = open_on(vfs);
    connect::Connection c = db.connect();
    for (const char* sql : {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)", "INSERT INTO t VALUES(1, 'one')",
                            "BEGIN", "CREATE TABLE u(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
                            "INSERT INTO u VALUES('k', 1), ('j', 2)", "UPDATE t SET b = 'uno'", "COMMIT",
                            "CREATE TABLE dropped(x)", "INSERT INTO dropped VALUES(1)", "DROP TABLE dropped"}) {
      run(c, sql);
      ASSERT_TRUE(sqlite.execute(sql).ok());
    }
    // The process dies: nothing more reaches the disk.
    vfs->set_sticky(true);
    vfs->fail_write_after(1);
    vfs->fail_sync_after(1);
  }
  vfs->power_cut();
  vfs->clear_faults();
  connect::Database db = open_on(vfs);
  connect::Connection c = db.connect();
  EXPECT_EQ(testing::dump_of(c), testing::dump_of(sqlite));
}

// A committed DROP gives its tree's pages back: a table of the same size
// made after it reuses them, and a reopen finds both the rows and the pages
// in order.
TEST(Reopen, DroppedTreesGiveTheirPagesBack) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  auto load = [](connect::Connection& c, const std::string& table) {
    run(c, "BEGIN");
    auto insert = c.prepare("INSERT INTO " + table + " VALUES(?1, ?2)");
    ASSERT_TRUE(insert) << insert.error().to_string();
    for (std::int64_t i = 1; i <= 2000; ++i) {
      ASSERT_TRUE(insert->bind(1, Value::integer(i)));
      ASSERT_TRUE(insert->bind(2, *Value::owned_text(std::to_string(i) + std::string(300, 'x'))));
      ASSERT_TRUE(insert->step());
    }
    run(c, "COMMIT");
  };
  std::uint64_t pages = 0;
  {
    connect::Database db = open_on(vfs);
    connect::Connection c = db.connect();
    run(c, "CREATE TABLE big(a INTEGER PRIMARY KEY, b TEXT UNIQUE)");
    load(c, "big");
    pages = db.state().database().page_count();
    run(c, "BEGIN; DROP TABLE big; CREATE TABLE again(a INTEGER PRIMARY KEY, b TEXT UNIQUE); COMMIT");
    load(c, "again");
    EXPECT_LE(db.state().database().page_count(), pages + 2);
  }
  connect::Database db = open_on(vfs);
  connect::Connection c = db.connect();
  auto rows = c.query("SELECT count(*) FROM again");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->rows[0][0].view().as_integer(), 2000);
  EXPECT_FALSE(c.query("SELECT * FROM big"));
}

// Keys under DECIMAL and UINT are kept in their collation's order (not as
// BINARY), before and after a reopen.
TEST(Reopen, KeysKeepTheirCollation) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const char* create =
      "CREATE TABLE w(k TEXT COLLATE decimal PRIMARY KEY, v) WITHOUT ROWID;"
      "CREATE TABLE u(id INTEGER PRIMARY KEY, tag TEXT COLLATE uint UNIQUE);"
      "INSERT INTO w VALUES('10', 1), ('9', 2), ('100', 3), ('2', 4);"
      "INSERT INTO u(tag) VALUES('a10'), ('a9')";
  const std::vector<std::string> order = {"2", "9", "10", "100"};
  auto keys = [](connect::Connection& c) {
    std::vector<std::string> out;
    auto rows = c.query("SELECT k FROM w");
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows)
      for (const auto& row : rows->rows) {
        const ByteSpan b = row[0].view().bytes();
        out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
    return out;
  };
  {
    connect::Database db = open_on(vfs);
    connect::Connection c = db.connect();
    run(c, create);
    EXPECT_EQ(keys(c), order);
    // Equal under the collation: '010' is the key '10'.
    EXPECT_FALSE(c.execute_batch("INSERT INTO w VALUES('010', 5)"));
  }
  connect::Database db = open_on(vfs);
  connect::Connection c = db.connect();
  EXPECT_EQ(keys(c), order);
  auto tags = c.query("SELECT tag FROM u WHERE tag = 'a9'");
  ASSERT_TRUE(tags) << tags.error().to_string();
  EXPECT_EQ(tags->rows.size(), 1u);
}

// A reopened index whose leaves still hold their rows as changes: a DISTINCT
// over its leading column hands out each value once, as before the close.
TEST(Reopen, DistinctOverAnIndexAfterAReopen) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const char* sql = "SELECT DISTINCT source FROM d ORDER BY source";
  {
    connect::Database db = open_on(vfs);
    connect::Connection c = db.connect();
    run(c, "CREATE TABLE d(id INTEGER PRIMARY KEY, source TEXT NOT NULL, e TEXT NOT NULL);"
           "CREATE INDEX di ON d(source, e)");
    for (int i = 0; i < 7; ++i) {
      run(c, "INSERT INTO d VALUES(" + std::to_string(i) + ", '" + (i % 4 == 0 ? "wiki" : "tickets") + "', 'e" +
                 std::to_string(i) + "')");
    }
  }
  connect::Database db = open_on(vfs);
  connect::Connection c = db.connect();
  auto distinct = c.query(sql);
  ASSERT_TRUE(distinct) << distinct.error().to_string();
  EXPECT_EQ(distinct->rows.size(), 2u);
  auto scanned = c.query("SELECT DISTINCT source FROM d NOT INDEXED ORDER BY source");
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  EXPECT_EQ(distinct->rows, scanned->rows);
}

}  // namespace
}  // namespace qv::engine
