// Two processes: this code and the sqlite3 program (3.40) on one file. File
// locks keep out each other's writers both ways; in log mode each reads the
// other's commits; and an idle sqlite3 keeps the log that our last close
// would otherwise delete under it.

#include <gtest/gtest.h>

#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/testing/sqlite3_program.h"
#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/recovery.h"
#include "vfs/os.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using transaction::JournalMode;

std::unique_ptr<Pager> open_ours(const std::string& path, JournalMode mode = JournalMode::Delete) {
  recovery::OpenSettings s;
  s.journal_mode = mode;
  auto p = recovery::open_database(OsVfs::create(), DbPath::from(path), s);
  EXPECT_TRUE(p) << error_text(p);
  return p ? std::move(*p) : nullptr;
}

std::uint32_t root_of(Pager& pager, std::string_view name) {
  auto cursor = BTreeCursor::table(1);
  for (auto at = cursor.first(pager); at && *at; at = cursor.next(pager)) {
    const auto values = *cursor.record_values(pager, Limits::defaults());
    if (values[1].is_text() && values[1].as_text().utf8_bytes().span().size() == name.size() &&
        std::equal(name.begin(), name.end(), values[1].span().begin())) {
      return static_cast<std::uint32_t>(values[3].as_integer());
    }
  }
  return 0;
}

std::int64_t count_rows(Pager& pager, std::uint32_t root) {
  auto cursor = BTreeCursor::table(root);
  std::int64_t n = 0;
  for (auto at = cursor.first(pager); at && *at; at = cursor.next(pager)) ++n;
  return n;
}

TEST(Processes, FileLocksBothWays) {
  if (!test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  test::TempDir dir;
  const std::string path = dir.file("l.db");
  ASSERT_TRUE(test::run_sqlite3(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  auto ours = open_ours(path);
  // sqlite3 holds a write transaction: we read, but cannot write.
  {
    const std::string marker = dir.file("reserved");
    test::Sqlite3Process writer(path, "BEGIN IMMEDIATE;\n.system touch " + marker + "\n.system sleep 60\n");
    ASSERT_TRUE(test::Sqlite3Process::wait_for(marker));
    ASSERT_TRUE(ours->begin_read());
    auto write = ours->begin_write();
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code(), PrimaryCode::Busy);
    ASSERT_TRUE(ours->end_read());
  }
  // sqlite3 holds the exclusive lock: we cannot even read.
  {
    const std::string marker = dir.file("exclusive");
    test::Sqlite3Process writer(path, "BEGIN EXCLUSIVE;\n.system touch " + marker + "\n.system sleep 60\n");
    ASSERT_TRUE(test::Sqlite3Process::wait_for(marker));
    EXPECT_EQ(ours->begin_read().error().code(), PrimaryCode::Busy);
  }
  // We hold the reserved lock: sqlite3 cannot begin a write; our read lock keeps its commit out.
  ASSERT_TRUE(ours->begin_write());
  EXPECT_FALSE(test::run_sqlite3(path, "BEGIN IMMEDIATE; COMMIT;"));
  ASSERT_TRUE(ours->rollback());
  EXPECT_FALSE(test::run_sqlite3(path, "INSERT INTO t VALUES (2);"));
  ASSERT_TRUE(ours->end_read());
  EXPECT_TRUE(test::run_sqlite3(path, "INSERT INTO t VALUES (2);"));
  // sqlite3 reads: our commit waits, then gives up with BUSY and may be retried.
  {
    const std::string marker = dir.file("reading");
    test::Sqlite3Process reader(path, "BEGIN; SELECT count(*) FROM t;\n.system touch " + marker + "\n.system sleep 60\n");
    ASSERT_TRUE(test::Sqlite3Process::wait_for(marker));
    ASSERT_TRUE(ours->begin_write());
    const std::uint32_t root = root_of(*ours, "t");
    ASSERT_NE(root, 0u);
    ASSERT_TRUE(ours->edit_page(root, [](MutByteSpan) -> Result<void> { return {}; }));
    auto busy = ours->commit();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code(), PrimaryCode::Busy);
    reader.kill_now();
    ASSERT_TRUE(ours->commit());
  }
  oracle::Database check(path);
  EXPECT_EQ(check.query("SELECT count(*) FROM t").rows.at(0).at(0).integer, 2);
}

TEST(Processes, LogReadersSeeWholeCommitsOfTheOther) {
  if (!test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  test::TempDir dir;
  const std::string path = dir.file("w.db");
  ASSERT_TRUE(test::run_sqlite3(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(x, pad);"));
  // The writer waits out the moments our reader holds the log index's locks
  // (opening it, rebuilding it after a checkpoint restarts the log), as any
  // writer sharing a file with readers is set to.
  std::string script = ".timeout 10000\nPRAGMA wal_autocheckpoint=50;\n";
  for (int i = 1; i <= 1500; ++i) {
    script += "INSERT INTO t VALUES (" + std::to_string(i) + ", randomblob(300));\n";
  }
  script += ".system touch " + dir.file("done") + "\n";
  test::Sqlite3Process writer(path, script);
  auto ours = open_ours(path, JournalMode::Wal);
  ASSERT_NE(ours->wal(), nullptr);
  std::int64_t last = 0;
  int reads = 0;
  while (!std::filesystem::exists(dir.file("done")) && reads < 5000) {
    auto began = ours->begin_read();
    if (!began) {
      ASSERT_EQ(began.error().code(), PrimaryCode::Busy) << error_text(began);
      continue;
    }
    const std::uint32_t root = root_of(*ours, "t");
    ASSERT_NE(root, 0u);
    const std::int64_t n = count_rows(*ours, root);
    // Rows go in one per commit, so a snapshot holds rows 1..n and never fewer than before.
    auto cursor = BTreeCursor::table(root);
    ASSERT_TRUE(*cursor.last(*ours) || n == 0);
    if (n > 0) { EXPECT_EQ(cursor.record_values(*ours, Limits::defaults())->at(0).as_integer(), n); }
    EXPECT_GE(n, last);
    last = n;
    ++reads;
    ASSERT_TRUE(ours->end_read());
  }
  EXPECT_EQ(writer.wait_exit(), 0);
  ASSERT_TRUE(ours->begin_read());
  EXPECT_EQ(count_rows(*ours, root_of(*ours, "t")), 1500);
  ASSERT_TRUE(ours->end_read());
  EXPECT_GT(reads, 2);

  // Our commit, read by sqlite3: a cell of the table's last leaf changed in place.
  ASSERT_TRUE(ours->begin_write());
  const std::uint32_t root = root_of(*ours, "t");
  auto cursor = BTreeCursor::table(root);
  ASSERT_TRUE(*cursor.last(*ours));
  const PathEntry& leaf = cursor.path().back();
  const btree::CellRef cell = *btree::BTreePage(leaf.pin.bytes(), *leaf.layout).cell(leaf.index);
  const std::uint32_t leaf_page = leaf.page;
  const std::uint32_t blob_at = cell.payload_offset + static_cast<std::uint32_t>(cell.local_size) - 300;
  cursor.reset();
  ASSERT_TRUE(ours->edit_page(leaf_page, [&](MutByteSpan b) -> Result<void> {
    std::fill(b.begin() + blob_at, b.begin() + blob_at + 300, std::uint8_t{0x5a});
    return {};
  }));
  ASSERT_TRUE(ours->commit());
  ASSERT_TRUE(ours->end_read());
  // The log sqlite3 started over more than once must hold our frames under
  // its current salt: SQLite rebuilding the index from a copy of the log
  // (no index beside it) finds our commit.
  const std::string copy = dir.file("copy.db");
  test::copy_database(path, copy);
  std::filesystem::remove(copy + "-shm");
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "5A";
  {
    oracle::Database check(copy);
    const auto row = check.query("SELECT hex(pad) FROM t WHERE x = 1500");
    ASSERT_TRUE(row.status.ok()) << row.status;
    EXPECT_EQ(row.rows.at(0).at(0).bytes, expected);
    EXPECT_EQ(check.query("PRAGMA integrity_check").rows.at(0).at(0).bytes, "ok");
  }
  // And sqlite3 reading the live file beside our open connection sees it too.
  const std::string out = dir.file("out");
  ASSERT_TRUE(test::run_sqlite3(path, ".output " + out + "\nSELECT hex(pad) FROM t WHERE x = 1500;\n"));
  EXPECT_EQ(test::file_contents(out), expected + "\n");
  ASSERT_TRUE(ours->close());
}

// An idle sqlite3 connection holds no read mark, only its shared lock on the
// database file and on the index's reset byte. Our close must leave the log
// to it, so that its next commit does not go to an unlinked file.
TEST(Processes, OurLastCloseLeavesTheLogToAnIdleConnection) {
  if (!test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  test::TempDir dir;
  const std::string path = dir.file("c.db");
  ASSERT_TRUE(test::run_sqlite3(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  const std::string idle = dir.file("idle");
  const std::string go = dir.file("go");
  test::Sqlite3Process other(path, "SELECT count(*) FROM t;\n.system touch " + idle + "\n.system while [ ! -f " + go +
                                       " ]; do sleep 0.01; done\nINSERT INTO t VALUES (2);\n");
  ASSERT_TRUE(test::Sqlite3Process::wait_for(idle));
  {
    auto ours = open_ours(path, JournalMode::Wal);
    ASSERT_TRUE(ours->begin_write());
    const std::uint32_t root = root_of(*ours, "t");
    ASSERT_TRUE(ours->edit_page(root, [](MutByteSpan) -> Result<void> { return {}; }));
    ASSERT_TRUE(ours->commit());
    ASSERT_TRUE(ours->end_read());
    ASSERT_TRUE(ours->close());
  }
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
  FILE* f = std::fopen(go.c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(other.wait_exit(), 0);
  oracle::Database check(path);
  EXPECT_EQ(check.query("SELECT count(*) FROM t").rows.at(0).at(0).integer, 2);
}

}  // namespace
}  // namespace qv::sqlite
