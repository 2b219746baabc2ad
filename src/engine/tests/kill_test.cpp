// A real process crash: a child opens the database on the operating
// system's file system, creates a table of its own and inserts rows in
// autocommit statements (each in its own commit), reporting every finished
// commit through a pipe; the parent kills it with SIGKILL at a random
// moment, reopens the database (recovering its log) and checks that every
// reported row is there, at most one unreported one beyond them, and every
// table the children made. The next child goes on with the same files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "engine/tests/crash_fixture.h"

namespace qv::engine {
namespace {

OpenOptions small() {
  OpenOptions o;
  o.frames = 64;
  o.fold_after_bytes = 128 << 10;
  return o;
}

[[noreturn]] void insert_forever(const std::string& path, int round, int report_fd) {
  auto db = connect::Database::open(path, small());
  if (!db) _exit(2);
  connect::Connection c = db->connect();
  if (!c.execute_batch("CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b TEXT)")) _exit(3);
  if (!c.execute_batch("CREATE TABLE r" + std::to_string(round) + "(x)")) _exit(4);
  auto top = c.query("SELECT coalesce(max(a), 0) FROM t");
  if (!top) _exit(5);
  const std::string text(300, static_cast<char>('a' + round));
  for (std::int64_t n = top->rows.at(0).at(0).view().as_integer() + 1;; ++n) {
    if (!c.execute_batch("INSERT INTO t VALUES(" + std::to_string(n) + ", '" + text + "')")) _exit(6);
    if (write(report_fd, &n, sizeof n) != sizeof n) _exit(7);
  }
}

using testing::seeded;
using testing::spawn;

TEST(EngineKill, EveryReportedCommitSurvivesSigkill) {
  char dir_template[] = "/tmp/qv_engine_kill_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string path = dir + "/kill.tvb";
  std::mt19937_64 rng = seeded();
  std::int64_t reported = 0;
  std::vector<int> made;  // rounds whose child reported a commit after making its table
  for (int round = 0; round < 6; ++round) {
    const auto [child, report] = spawn([&](int fd) { insert_forever(path, round, fd); });
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 120));
    kill(child, SIGKILL);
    std::int64_t n = 0;
    bool any = false;
    while (read(report, &n, sizeof n) == sizeof n) {
      reported = std::max(reported, n);
      any = true;
    }
    if (any) made.push_back(round);
    close(report);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

    auto db = connect::Database::open(path, small());
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    // A kill before any child made table t leaves a database without it.
    auto has_t = c.query("SELECT count(*) FROM sqlite_schema WHERE name = 't'");
    ASSERT_TRUE(has_t) << has_t.error().to_string();
    if (has_t->rows.at(0).at(0).view().as_integer() == 0) {
      EXPECT_EQ(reported, 0) << "table t was lost in round " << round;
      continue;
    }
    auto rows = c.query("SELECT count(*), coalesce(max(a), 0) FROM t");
    ASSERT_TRUE(rows) << rows.error().to_string();
    const std::int64_t count = rows->rows.at(0).at(0).view().as_integer();
    const std::int64_t top = rows->rows.at(0).at(1).view().as_integer();
    EXPECT_EQ(count, top) << "the rows are not a prefix";
    EXPECT_GE(top, reported) << "a reported commit was lost in round " << round;
    EXPECT_LE(top, reported + 1) << "round " << round;
    for (int r : made)
      EXPECT_TRUE(c.query("SELECT count(*) FROM r" + std::to_string(r))) << "table r" << r << " was lost";
    reported = top;
  }
  std::filesystem::remove_all(dir);
}

// Kills that land while a child is making a new file, plain or encrypted:
// each round starts on a path with no file, and the kill comes within the
// first milliseconds. The
// open after it must succeed; a table the child reported is there.
TEST(EngineKill, AKillWhileAFileIsMadeLeavesNoneOrAWholeOne) {
  char dir_template[] = "/tmp/qv_engine_kill_new_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::mt19937_64 rng = seeded();
  for (int round = 0; round < 24; ++round) {
    const std::string path = dir + "/new" + std::to_string(round) + ".tvb";
    // Every other file is encrypted.
    OpenOptions options = small();
    if (round % 2 == 1) options.key = EncryptionKey::passphrase_with_iterations("kill key", 2);
    const auto [child, report] = spawn([&](int fd) {
      auto db = connect::Database::open(path, options);
      if (!db) _exit(2);
      connect::Connection c = db->connect();
      if (!c.execute_batch("CREATE TABLE t(a)")) _exit(3);
      const char made = 1;
      if (write(fd, &made, 1) != 1) _exit(4);
      pause();
    });
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
    kill(child, SIGKILL);
    char made = 0;
    const bool reported = read(report, &made, 1) == 1;
    close(report);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

    auto db = connect::Database::open(path, options);
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().to_string();
    connect::Connection c = db->connect();
    auto tables = c.query("SELECT count(*) FROM sqlite_schema WHERE name = 't'");
    ASSERT_TRUE(tables) << tables.error().to_string();
    if (reported) {
      EXPECT_EQ(tables->rows.at(0).at(0).view().as_integer(), 1) << "round " << round;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
