// Attached files: what a batch writes to the main file and an attached one
// is there after both are reopened, what it rolled back is not; a file that
// does not exist is made by ATTACH; and a child killed while it commits to
// both leaves each file whole, with the same commits in both.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/connect.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

using testing::fresh_dir;
using testing::integer_of;

TEST(AttachFiles, WritesSurviveReopenAndRollbacksDoNot) {
  const std::string dir = fresh_dir("attach_files_");
  const std::string main_path = dir + "/main.tvb";
  const std::string aux_path = dir + "/aux.tvb";
  {
    auto db = connect::Database::open(main_path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("ATTACH '" + aux_path + "' AS aux"));
    EXPECT_TRUE(std::filesystem::exists(aux_path));
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                                "CREATE TABLE aux.u(a INTEGER PRIMARY KEY, b TEXT UNIQUE);"
                                "BEGIN; INSERT INTO t VALUES(1, 'kept'); INSERT INTO aux.u VALUES(1, 'kept'); COMMIT;"
                                "BEGIN; INSERT INTO t VALUES(2, 'gone'); INSERT INTO aux.u VALUES(2, 'gone'); ROLLBACK;"
                                "INSERT INTO aux.u SELECT a + 10, 'big' || a FROM t;"));
    // Enough rows in the attached file for its trees to split.
    ASSERT_TRUE(c.execute_batch("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
                                "INSERT INTO aux.u SELECT i, printf('%0200d', i) FROM n"));
    ASSERT_TRUE(c.execute_batch("DETACH aux"));
    EXPECT_FALSE(c.query("SELECT * FROM aux.u"));
  }
  auto db = connect::Database::open(main_path);
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch("ATTACH '" + aux_path + "' AS aux"));
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM aux.u"), 2 + 2001);
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM aux.u WHERE b = 'gone'"), 0);
  EXPECT_EQ(integer_of(c, "SELECT a FROM aux.u WHERE b = 'big1'"), 11);
  // The attached file opens as a main database of its own.
  ASSERT_TRUE(c.execute_batch("DETACH aux"));
  auto alone = connect::Database::open(aux_path);
  ASSERT_TRUE(alone) << alone.error().to_string();
  connect::Connection a = alone->connect();
  EXPECT_EQ(integer_of(a, "SELECT count(*) FROM u"), 2003);
  std::filesystem::remove_all(dir);
}

// Each transaction writes a pair of rows into each file; after a kill every
// file holds whole pairs only, and no reported commit is lost in either.
[[noreturn]] void write_pairs_forever(const std::string& main_path, const std::string& aux_path, int report_fd) {
  OpenOptions small;
  small.frames = 64;
  small.fold_after_bytes = 64 << 10;
  auto db = connect::Database::open(main_path, small);
  if (!db) _exit(2);
  connect::Connection c = db->connect();
  if (!c.execute_batch("ATTACH '" + aux_path + "' AS aux")) _exit(3);
  auto top = c.query("SELECT coalesce(max(a), 0) FROM t");
  if (!top) _exit(4);
  const std::string text(200, 'x');
  for (std::int64_t n = top->rows.at(0).at(0).view().as_integer() + 1;; ++n) {
    const std::string a = std::to_string(n), b = std::to_string(-n);
    if (!c.execute_batch("BEGIN; INSERT INTO t VALUES(" + a + ", '" + text + "'); INSERT INTO aux.u VALUES(" + a +
                         ", '" + text + "'); INSERT INTO t VALUES(" + b + ", 'pair'); INSERT INTO aux.u VALUES(" + b +
                         ", 'pair'); COMMIT"))
      _exit(5);
    if (write(report_fd, &n, sizeof n) != sizeof n) _exit(6);
  }
}

TEST(AttachFiles, KilledWriterLeavesEachFileWhole) {
  const testing::TwoFiles files = testing::two_files("attach_kill_");
  const std::string& dir = files.dir;
  const std::string& main_path = files.main_path;
  const std::string& aux_path = files.aux_path;
  const char* seed_text = std::getenv("QV_SEED");
  const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 27;
  std::cout << "QV_SEED=" << seed << "\n";
  std::mt19937_64 rng(seed);
  std::int64_t reported = 0;
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      write_pairs_forever(main_path, aux_path, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 120));
    kill(child, SIGKILL);
    std::int64_t n = 0;
    while (read(fds[0], &n, sizeof n) == sizeof n) reported = std::max(reported, n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

    auto db = connect::Database::open(main_path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("ATTACH '" + aux_path + "' AS aux"));
    // The commit over both files is whole in both or in neither.
    EXPECT_EQ(integer_of(c, "SELECT coalesce(max(a), 0) FROM t"), integer_of(c, "SELECT coalesce(max(a), 0) FROM aux.u"))
        << "round " << round;
    for (const char* table : {"t", "aux.u"}) {
      const std::string from = std::string(" FROM ") + table;
      const std::int64_t top = integer_of(c, "SELECT coalesce(max(a), 0)" + from);
      EXPECT_EQ(integer_of(c, "SELECT count(*)" + from + " WHERE a > 0"), top) << table << " is not a prefix";
      EXPECT_EQ(integer_of(c, "SELECT count(*)" + from + " WHERE a < 0"), top) << table << " holds half a pair";
      EXPECT_EQ(integer_of(c, "SELECT coalesce(-min(a), 0)" + from), top) << table;
      EXPECT_GE(top, reported) << "a reported commit was lost in " << table << " in round " << round;
      EXPECT_LE(top, reported + 1) << table << " in round " << round;
    }
    // A killed child may have committed one pair it never reported; the next
    // round's child goes on from what the files hold.
    reported = std::max(reported, integer_of(c, "SELECT coalesce(max(a), 0) FROM t"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
