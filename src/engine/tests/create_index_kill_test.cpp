// Schema changes under real process crashes: a child opens the database on
// the operating system's file system and, table after table, bulk-loads
// 1500 rows, builds an index, adds a column (a table rebuild) and rebuilds
// the index, each an autocommit statement it reports through a pipe once it
// finished; the parent kills it with SIGKILL at a random moment, reopens the
// database and checks that every reported change is there, that no table
// holds part of its load, and that each index holds exactly its table's
// rows. The next child goes on with the same files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"

namespace qv::engine {
namespace {

OpenOptions small() {
  OpenOptions o;
  o.frames = 64;
  o.fold_after_bytes = 128 << 10;
  return o;
}

constexpr int kSteps = 4;  // load, index, add column, reindex

std::string table_name(int round, int n) { return "b" + std::to_string(round) + "_" + std::to_string(n); }

std::string step_sql(const std::string& t, int step) {
  switch (step) {
    case 0:
      return "CREATE TABLE " + t + "(a INTEGER PRIMARY KEY, v TEXT); INSERT INTO " + t +
             " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
             "SELECT i, printf('%06d', i * 7919 % 1500) FROM n";
    case 1: return "CREATE INDEX " + t + "_v ON " + t + "(v)";
    case 2: return "ALTER TABLE " + t + " ADD COLUMN w DEFAULT 5";
    default: return "REINDEX " + t + "_v";
  }
}

[[noreturn]] void change_forever(const std::string& path, int round, int report_fd) {
  auto db = connect::Database::open(path, small());
  if (!db) _exit(2);
  connect::Connection c = db->connect();
  for (int n = 0;; ++n) {
    for (int step = 0; step < kSteps; ++step) {
      // The load is two statements: BEGIN ... COMMIT makes them one change.
      const std::string sql = step == 0 ? "BEGIN; " + step_sql(table_name(round, n), 0) + "; COMMIT"
                                        : step_sql(table_name(round, n), step);
      if (!c.execute_batch(sql)) _exit(3);
      const std::int32_t done[2] = {n, step};
      if (write(report_fd, done, sizeof done) != sizeof done) _exit(4);
    }
  }
}

std::int64_t count_of(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  return rows ? rows->rows.at(0).at(0).view().as_integer() : -1;
}

TEST(SchemaKill, EveryReportedChangeSurvivesSigkill) {
  char dir_template[] = "/tmp/qv_schema_kill_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // A failing run keeps its files for a look at what the kill left; a
  // passing one removes them, however it returns.
  struct KeptOnFailure {
    std::string dir;
    ~KeptOnFailure() {
      if (::testing::Test::HasFailure())
        std::cout << "the files of the failing run are kept in " << dir << "\n";
      else
        std::filesystem::remove_all(dir);
    }
  } files{dir};
  const std::string path = dir + "/kill.tvb";
  const char* seed_text = std::getenv("QV_SEED");
  const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 29;
  std::cout << "QV_SEED=" << seed << "\n";
  std::mt19937_64 rng(seed);
  {
    auto first = connect::Database::open(path, small());
    ASSERT_TRUE(first) << first.error().to_string();
  }
  // Per round, the steps its child reported, table by table.
  std::vector<std::vector<int>> reported;
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      change_forever(path, round, fds[1]);
    }
    close(fds[1]);
    std::vector<int> steps;  // steps[n]: the last step reported for table n
    std::int32_t done[2];
    auto note = [&] {
      if (static_cast<std::size_t>(done[0]) >= steps.size()) steps.resize(done[0] + 1, -1);
      steps[done[0]] = done[1];
    };
    // The kill comes after the child's first reported change, however slow
    // the build (a sanitizer's) makes it, then at a random moment.
    if (read(fds[0], done, sizeof done) == sizeof done) note();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    kill(child, SIGKILL);
    while (read(fds[0], done, sizeof done) == sizeof done) note();
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    reported.push_back(steps);

    auto db = connect::Database::open(path, small());
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    for (int r = 0; r <= round; ++r) {
      for (std::size_t n = 0; n < reported[r].size(); ++n) {
        const std::string t = table_name(r, static_cast<int>(n));
        SCOPED_TRACE(t + " after round " + std::to_string(round));
        const int last = reported[r][n];
        EXPECT_EQ(count_of(c, "SELECT count(*) FROM " + t), 1500);
        const std::int64_t indexed = count_of(c, "SELECT count(*) FROM sqlite_schema WHERE name = '" + t + "_v'");
        if (last >= 1) { EXPECT_EQ(indexed, 1); }
        if (indexed == 1) { EXPECT_EQ(count_of(c, "SELECT count(*) FROM " + t + " INDEXED BY " + t + "_v WHERE v >= ''"), 1500); }
        if (last >= 2) { EXPECT_EQ(count_of(c, "SELECT sum(w) FROM " + t), 1500 * 5); }
      }
    }
    // A table the kill caught in its load holds none of it or all of it.
    auto tables = c.query("SELECT name FROM sqlite_schema WHERE type = 'table'");
    ASSERT_TRUE(tables);
    for (const auto& row : tables->rows) {
      const tree::Datum name = row[0].view();
      const std::string t(reinterpret_cast<const char*>(name.bytes().data()), name.bytes().size());
      const std::int64_t n = count_of(c, "SELECT count(*) FROM \"" + t + "\"");
      EXPECT_TRUE(n == 0 || n == 1500) << t << " holds " << n << " rows";
    }
  }
  std::size_t tables_made = 0;
  for (const std::vector<int>& steps : reported) tables_made += steps.size();
  EXPECT_GT(tables_made, 2u) << "the children made too few changes to test";
  std::cout << tables_made << " tables changed\n";
}

}  // namespace
}  // namespace qv::engine
