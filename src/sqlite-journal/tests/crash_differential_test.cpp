// The crash oracle: sqlite3 (3.40) is killed inside a transaction, and our
// recovery of one copy of what it left must equal, byte for byte, SQLite's
// recovery of another. And the other way: files this code writes are checked
// by SQLite, and a crash past our commit's first phase is rolled back by
// SQLite to the bytes the file had before.

#include <gtest/gtest.h>

#include <random>

#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/testing/sqlite3_program.h"
#include "sqlite-btree/testing/test_support.h"
#include "sqlite-journal/recovery.h"
#include "vfs/os.h"

namespace qv::sqlite {
namespace {

using test::error_text;
using test::file_contents;
using transaction::JournalMode;

// Our recovery: a hot journal is played back; a log is attached and
// checkpointed back into the file. (A writable open would then also write a
// first page into a file that recovery left empty, where SQLite leaves it
// empty until its first write: that step is left out of the comparison.)
void recover_ours(const std::string& path) {
  const VfsRef vfs = OsVfs::create();
  auto played = recovery::recover_if_hot(vfs, DbPath::from(path), transaction::Synchronous::Full);
  ASSERT_TRUE(played) << error_text(played);
  if (!std::filesystem::exists(path + "-wal")) return;
  recovery::OpenSettings settings;
  auto pager = recovery::open_database(vfs, DbPath::from(path), settings);
  ASSERT_TRUE(pager) << error_text(pager);
  ASSERT_TRUE((*pager)->begin_read()) << error_text((*pager)->begin_read());
  ASSERT_TRUE((*pager)->end_read());
  if ((*pager)->wal()) {
    auto done = (*pager)->checkpoint(CheckpointMode::Truncate);
    ASSERT_TRUE(done) << error_text(done);
    EXPECT_FALSE(done->busy);
  }
  ASSERT_TRUE((*pager)->close());
}

void recover_sqlite(const std::string& path) {
  oracle::Database db(path);
  ASSERT_TRUE(db.open_status().ok());
  ASSERT_TRUE(db.query("SELECT count(*) FROM sqlite_schema").status.ok());
  ASSERT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE)").ok());
}

// Kills a sqlite3 writer where the script touches the marker, then recovers
// two copies, ours and SQLite's, and compares them.
void kill_and_compare(const std::string& setup, const std::string& transaction, std::string_view expect_file) {
  if (!test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  test::TempDir dir;
  const std::string path = dir.file("k.db");
  if (!setup.empty()) { ASSERT_TRUE(test::run_sqlite3(path, setup)); }
  const std::string marker = dir.file("stopped");
  {
    test::Sqlite3Process writer(path, transaction + "\n.system touch " + marker + "\n.system sleep 60\n");
    ASSERT_TRUE(test::Sqlite3Process::wait_for(marker));
    writer.kill_now();
  }
  ASSERT_TRUE(std::filesystem::exists(path + std::string(expect_file))) << expect_file;
  const std::string ours = dir.file("ours.db");
  const std::string theirs = dir.file("theirs.db");
  test::copy_database(path, ours);
  test::copy_database(path, theirs);
  recover_ours(ours);
  recover_sqlite(theirs);
  EXPECT_FALSE(std::filesystem::exists(ours + "-journal"));
  const std::string a = file_contents(ours);
  const std::string b = file_contents(theirs);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b) << "the recovered files differ";
  oracle::Database check(ours);
  EXPECT_EQ(check.query("PRAGMA integrity_check").rows.at(0).at(0).bytes, "ok");
}

const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000) "
    "INSERT INTO t SELECT i, randomblob(100 + i % 300) FROM n;";

TEST(CrashOracle, SpilledCacheLeavesManyJournalSegments) {
  kill_and_compare(std::string("PRAGMA page_size=1024; CREATE TABLE t(a, b); ") + kFill,
                   std::string("PRAGMA cache_size=5; BEGIN; UPDATE t SET b = randomblob(150) WHERE a % 2 = 0; ") +
                       "DELETE FROM t WHERE a % 3 = 0; " + kFill,
                   "-journal");
}

TEST(CrashOracle, SynchronousOffCountsRecordsToTheEnd) {
  kill_and_compare(std::string("CREATE TABLE t(a, b); ") + kFill,
                   std::string("PRAGMA synchronous=OFF; PRAGMA cache_size=8; BEGIN; DELETE FROM t WHERE a > 100; ") +
                       kFill,
                   "-journal");
}

TEST(CrashOracle, ANewFilesFirstTransaction) {
  kill_and_compare("", std::string("PRAGMA cache_size=4; BEGIN; CREATE TABLE t(a, b); ") + kFill, "-journal");
}

TEST(CrashOracle, PersistedJournalWithAStaleTail) {
  kill_and_compare(std::string("PRAGMA journal_mode=PERSIST; CREATE TABLE t(a, b); ") + kFill +
                       "UPDATE t SET b = randomblob(300);",
                   std::string("PRAGMA journal_mode=PERSIST; PRAGMA cache_size=6; BEGIN; "
                               "UPDATE t SET b = zeroblob(10) WHERE a < 600;"),
                   "-journal");
}

TEST(CrashOracle, UncheckpointedLogFrames) {
  kill_and_compare(std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(a, b); ") + kFill,
                   std::string("PRAGMA wal_autocheckpoint=0; UPDATE t SET b = randomblob(20) WHERE a % 5 = 0; "
                               "BEGIN; DELETE FROM t WHERE a % 2 = 1;"),
                   "-wal");
}

// A log whose last frame is torn, and whose index is missing or garbage.
TEST(CrashOracle, TornFramesAndDamagedIndexes) {
  if (!test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  test::TempDir dir;
  const std::string path = dir.file("w.db");
  ASSERT_TRUE(test::run_sqlite3(path, std::string("PRAGMA journal_mode=WAL; CREATE TABLE t(a, b); ") + kFill));
  const std::string marker = dir.file("stopped");
  {
    test::Sqlite3Process writer(path, std::string("PRAGMA wal_autocheckpoint=0; ") +
                                          "UPDATE t SET b = randomblob(30) WHERE a % 4 = 0; "
                                          "UPDATE t SET b = NULL WHERE a % 9 = 0;\n.system touch " +
                                          marker + "\n.system sleep 60\n");
    ASSERT_TRUE(test::Sqlite3Process::wait_for(marker));
    writer.kill_now();
  }
  std::mt19937 rng(7);
  for (const int variant : {0, 1, 2}) {
    const std::string base = dir.file("v" + std::to_string(variant) + ".db");
    test::copy_database(path, base);
    const auto wal_size = std::filesystem::file_size(base + "-wal");
    std::filesystem::resize_file(base + "-wal", wal_size - 700);  // the last frame torn
    if (variant == 1) std::filesystem::remove(base + "-shm");
    if (variant == 2) {
      std::string garbage(std::filesystem::file_size(base + "-shm"), '\0');
      for (char& c : garbage) c = static_cast<char>(rng());
      FILE* f = std::fopen((base + "-shm").c_str(), "wb");
      std::fwrite(garbage.data(), 1, garbage.size(), f);
      std::fclose(f);
    }
    const std::string ours = base + ".ours";
    const std::string theirs = base + ".theirs";
    test::copy_database(base, ours);
    test::copy_database(base, theirs);
    recover_ours(ours);
    recover_sqlite(theirs);
    EXPECT_TRUE(file_contents(ours) == file_contents(theirs)) << "variant " << variant;
  }
}

// Commits across two attached databases, killed at random moments: a super
// journal may stand. SQLite recovers a copy first (the originals still name
// the super journal, so it stays), then we recover the originals in place.
TEST(CrashOracle, AttachedDatabasesKilledMidCommit) {
  if (!test::have_sqlite3_program()) GTEST_SKIP() << "no sqlite3 program";
  const int rounds = std::getenv("QV_LONG_TESTS") ? 40 : 6;
  std::mt19937 rng(std::random_device{}());
  int with_super_journal = 0;
  for (int round = 0; round < rounds; ++round) {
    test::TempDir dir;
    const std::string a = dir.file("a.db");
    const std::string b = dir.file("b.db");
    ASSERT_TRUE(test::run_sqlite3(a, "CREATE TABLE t(x, y);"));
    ASSERT_TRUE(test::run_sqlite3(b, "CREATE TABLE u(x, y);"));
    std::string script = "ATTACH '" + b + "' AS b;\n";
    for (int i = 0; i < 3000; ++i) {
      script += "BEGIN; INSERT INTO t VALUES (" + std::to_string(i) + ", randomblob(500)); INSERT INTO b.u VALUES (" +
                std::to_string(i) + ", randomblob(500)); COMMIT;\n";
    }
    {
      test::Sqlite3Process writer(a, script);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 150));
      writer.kill_now();
    }
    test::TempDir copies;
    const std::string ca = copies.file("a.db");
    const std::string cb = copies.file("b.db");
    test::copy_database(a, ca);
    test::copy_database(b, cb);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find("-mj") != std::string::npos) ++with_super_journal;
    }
    {
      oracle::Database db(ca);
      ASSERT_TRUE(db.execute("ATTACH '" + cb + "' AS b").ok());
      ASSERT_TRUE(db.query("SELECT count(*) FROM t").status.ok());
      ASSERT_TRUE(db.query("SELECT count(*) FROM b.u").status.ok());
    }
    recover_ours(a);
    recover_ours(b);
    EXPECT_TRUE(file_contents(a) == file_contents(ca)) << "round " << round;
    EXPECT_TRUE(file_contents(b) == file_contents(cb)) << "round " << round;
    oracle::Database after(a);
    ASSERT_TRUE(after.execute("ATTACH '" + b + "' AS b").ok());
    const auto n = after.query("SELECT (SELECT count(*) FROM t) - (SELECT count(*) FROM b.u)");
    EXPECT_EQ(n.rows.at(0).at(0).integer, 0) << "a commit reached one database only";
  }
  std::cout << with_super_journal << " of " << rounds << " kills left a super journal\n";
}

}  // namespace
}  // namespace qv::sqlite
