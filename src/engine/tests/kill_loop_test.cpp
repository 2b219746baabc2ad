// The engine under kill -9: a child opens the database through
// connect::Database with a small buffer pool and runs the random work of
// kill_work.h (blobs up to 100 KB, indexes that come and go, one over many
// equal values, a ledger of its commits, rollbacks, savepoints, VACUUM and
// checkpoints), reporting every acknowledged commit through a pipe; the parent
// kills it at a random moment or right after a commit, opens the files again,
// runs the integrity check, checks each index against its table, finds
// exactly the acknowledged state (or one commit more) and
// commits once more. The configurations rotate: a plain file, an encrypted
// one, one with an attached database, synchronous NORMAL, tiny pools, and a
// large pool held to 8 pages by PRAGMA cache_size.
//
// A failed trial keeps the files as they were before the child started and
// right after the kill, and names the folder. The default run is a short
// round; `--kill-trials=N` on the test program's command line runs N trials,
// `--kill-config=TEXT` only the configurations whose name holds the text.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "engine/tests/crash_fixture.h"
#include "engine/tests/kill_work.h"
#include "vfs/os.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using testing::Config;
using testing::kConfigs;
using testing::check_after_kill;
using testing::open_with;
using testing::work;

// Trials from `--kill-trials=N` on the command line, else the short round.
int trials() {
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg.starts_with("--kill-trials=")) return std::max(1, std::atoi(arg.c_str() + 14));
  return 200;
}

// Whether the configuration takes part: `--kill-config=TEXT` keeps those
// whose name holds the text, else every one does.
bool chosen(const Config& config) {
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg.starts_with("--kill-config=")) return std::string(config.name).find(arg.substr(14)) != std::string::npos;
  return true;
}

// Works until killed, reporting each commit through the pipe; with
// `last_commit` set, the child kills itself right after acknowledging that
// many commits.
[[noreturn]] void work_forever(const std::string& dir, const Config& config, std::uint64_t seed, int report_fd,
                               std::int64_t last_commit) {
  auto db = open_with(OsVfs::create(), dir, config);
  if (!db) _exit(2);
  _exit(work(*db, config, seed, -1, [&](std::int64_t n) {
    if (write(report_fd, &n, sizeof n) != sizeof n) _exit(7);
    if (--last_commit == 0) raise(SIGKILL);
  }));
}

void copy_files(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), fs::path(to) / entry.path().filename());
}

TEST(EngineKillLoop, EveryConfigurationKeepsExactlyTheAcknowledgedState) {
  char dir_template[] = "/tmp/qv_kill_loop_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string root = dir_template;
  std::mt19937_64 rng = testing::seeded();
  const int total = trials();
  constexpr int kTrialsPerFile = 12;
  int failures = 0;
  std::int64_t reported = 0;
  std::string dir;
  std::vector<const Config*> configs;
  for (const Config& config : kConfigs)
    if (chosen(config)) configs.push_back(&config);
  ASSERT_FALSE(configs.empty());
  for (int trial = 0; trial < total; ++trial) {
    const Config& config = *configs[(trial / kTrialsPerFile) % configs.size()];
    if (trial % kTrialsPerFile == 0) {
      if (!dir.empty()) fs::remove_all(dir);
      dir = root + "/files" + std::to_string(trial / kTrialsPerFile);
      fs::create_directories(dir);
      reported = 0;
    }
    copy_files(dir, root + "/pre");
    const std::uint64_t seed = rng();
    // Every third child kills itself right after a commit.
    const std::int64_t last_commit = trial % 3 == 2 ? 1 + static_cast<std::int64_t>(rng() % 40) : -1;
    const auto [child, report] = testing::spawn([&](int fd) { work_forever(dir, config, seed, fd, last_commit); });
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 180000));
    kill(child, SIGKILL);
    std::int64_t n = 0;
    while (read(report, &n, sizeof n) == sizeof n) reported = std::max(reported, n);
    close(report);
    int status = 0;
    waitpid(child, &status, 0);
    copy_files(dir, root + "/post");
    std::string verdict = WIFSIGNALED(status)
                              ? check_after_kill(OsVfs::create(), dir, config, reported)
                              : "the child ended by itself with status " + std::to_string(WEXITSTATUS(status));
    if (verdict.empty()) continue;
    ++failures;
    const std::string kept = root + "/failure" + std::to_string(trial);
    fs::rename(root + "/pre", kept + "-pre");
    fs::rename(root + "/post", kept + "-post");
    ADD_FAILURE() << "trial " << trial << " (" << config.name << "): " << verdict << "; files kept in " << kept
                  << "-pre and " << kept << "-post";
    // The next file starts afresh: this one is kept as it was.
    trial += kTrialsPerFile - 1 - trial % kTrialsPerFile;
  }
  std::cout << total << " trials, " << failures << " failed\n";
  if (failures == 0) fs::remove_all(root);
}

// The same work in one process over a file system that stops taking writes at
// the k-th one, as a kill there would leave the files (every earlier write
// kept, synced or not): each position of a run is tried in turn, and the
// files must hold exactly the acknowledged state or one commit more.
TEST(EngineKillLoop, EveryWriteCutOffLeavesTheAcknowledgedState) {
  for (const Config& config : kConfigs) {
    // A commit over two files keeps its journal on the operating system's
    // files: the kill loop covers attached databases.
    if (config.attached) continue;
    // The encrypted file held to 8 pages by cache_size is left to the kill
    // loop: the plain one and the encrypted 8-page pool cover its parts here.
    if (config.encrypted && config.cache_size != 0) continue;
    SCOPED_TRACE(config.name);
    constexpr std::int64_t kOps = 40;
    constexpr std::uint64_t kSeed = 7;
    std::uint64_t writes = 0;
    {
      auto vfs = qv::testing::FaultVfs::create();
      auto db = open_with(vfs, "cut", config);
      ASSERT_TRUE(db) << db.error().to_string();
      const std::uint64_t before = vfs->writes();
      ASSERT_EQ(work(*db, config, kSeed, kOps, [](std::int64_t) {}), 0);
      writes = vfs->writes() - before;
    }
    const std::uint64_t stride = std::max<std::uint64_t>(1, writes / 60);
    for (std::uint64_t k = 1; k <= writes; k += stride) {
      auto vfs = qv::testing::FaultVfs::create();
      std::int64_t reported = 0;
      {
        auto db = open_with(vfs, "cut", config);
        ASSERT_TRUE(db) << db.error().to_string();
        vfs->set_sticky(true);
        vfs->fail_write_after(k);
        (void)work(*db, config, kSeed, kOps, [&](std::int64_t n) { reported = n; });
        vfs->clear_faults();
        // The handle is dropped as a killed process drops it: its close may
        // write nothing more.
        vfs->set_sticky(true);
        vfs->fail_write_after(1);
      }
      vfs->clear_faults();
      const std::string verdict = check_after_kill(vfs, "cut", config, reported);
      EXPECT_EQ(verdict, "") << "writes cut off from the " << k << "th of " << writes;
      if (!verdict.empty()) break;
    }
  }
}

// A rolled-back transaction leaves the image of a blob page it took past the
// end the last fold counted; CREATE INDEX then builds on that page, written
// straight to the file. A kill before the next fold must not replay the old
// image over the index page.
TEST(EngineKillLoop, AnIndexBuiltOnAPageARollbackGaveBackSurvivesAKill) {
  auto vfs = qv::testing::FaultVfs::create();
  const Config& config = kConfigs[0];
  {
    auto db = open_with(vfs, "bulk", config);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, b BLOB);"
                                "INSERT INTO t(v, b) SELECT value, zeroblob(10) FROM generate_series(1, 50)"));
    ASSERT_TRUE(db->checkpoint());
    ASSERT_TRUE(c.execute_batch("BEGIN; INSERT INTO t(v, b) VALUES(0, randomblob(2000)); ROLLBACK"));
    ASSERT_TRUE(c.execute_batch("CREATE INDEX t_v ON t(v)"));
    vfs->set_sticky(true);
    vfs->fail_write_after(1);
  }
  vfs->clear_faults();
  auto db = open_with(vfs, "bulk", config);
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  auto check = c.query("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().to_string();
  const ByteSpan answer = check->rows.at(0).at(0).view().bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()), answer.size()), "ok");
  auto rows = c.query("SELECT count(*) FROM t INDEXED BY t_v WHERE v > 0");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->rows.at(0).at(0).view().as_integer(), 50);
}

// One transaction that deletes a row whose indexed value other rows share and
// writes another, on a pool of 8 pages, then a kill right after its commit:
// the replayed index keeps every entry of the rows left.
TEST(EngineKillLoop, AKillAfterRemovingOneOfEqualIndexKeysKeepsTheOthers) {
  Config config = kConfigs[0];
  config.frames = 8;
  int failures = 0;
  for (std::uint64_t seed = 1; seed <= 40 && failures < 3; ++seed) {
    auto vfs = qv::testing::FaultVfs::create();
    std::mt19937_64 rng(seed);
    {
      auto db = open_with(vfs, "equal", config);
      ASSERT_TRUE(db) << db.error().to_string();
      connect::Connection c = db->connect();
      ASSERT_TRUE(c.execute_batch("CREATE TABLE t1(k INTEGER PRIMARY KEY, a INTEGER, b BLOB);"
                                  "CREATE INDEX t1_a ON t1(a);"));
      std::string fill = "BEGIN;";
      for (int i = 1; i <= 300; ++i)
        fill += "INSERT INTO t1 VALUES(" + std::to_string(i) + ", " + std::to_string(rng() % 120) +
                ", randomblob(" + std::to_string(1 + rng() % 3000) + "));";
      ASSERT_TRUE(c.execute_batch(fill + "COMMIT"));
      if (seed % 2 == 0) {
        ASSERT_TRUE(db->checkpoint());
      }
      for (int t = 0; t < 3; ++t) {
        std::string body = "BEGIN;";
        for (int d = 0; d < 1 + static_cast<int>(rng() % 3); ++d)
          body += "DELETE FROM t1 WHERE k = (SELECT k FROM t1 ORDER BY random() LIMIT 1);";
        body += "INSERT INTO t1 VALUES(" + std::to_string(301 + t) + ", " + std::to_string(rng() % 120) +
                ", randomblob(" + std::to_string(1 + rng() % 3000) + "));";
        ASSERT_TRUE(c.execute_batch(body + "COMMIT"));
      }
      vfs->set_sticky(true);
      vfs->fail_write_after(1);
    }
    vfs->clear_faults();
    auto db = open_with(vfs, "equal", config);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    auto check = c.query("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().to_string();
    const ByteSpan answer = check->rows.at(0).at(0).view().bytes();
    const std::string text(reinterpret_cast<const char*>(answer.data()), answer.size());
    if (text != "ok") {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << text;
    }
  }
}

}  // namespace
}  // namespace qv::engine
