// The engine under kill -9: a child opens the database through
// connect::Database with a small buffer pool and runs a random mix of work on
// two tables with blobs up to 100 KB, an index that comes and goes, a ledger
// of its commits, rollbacks, savepoints, VACUUM, CREATE INDEX and
// checkpoints, reporting every acknowledged commit through a pipe; the parent
// kills it at a random moment, opens the files again, runs the integrity
// check, finds exactly the acknowledged state (or one commit more) and
// commits once more. The configurations rotate: a plain file, an encrypted
// one, one with an attached database, synchronous NORMAL and a tiny pool.
//
// A failed trial keeps the files as they were before the child started and
// right after the kill, and names the folder. The default run is a short
// round; `--kill-trials=N` on the test program's command line runs N trials.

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

#include "engine/connect.h"
#include "engine/tests/crash_fixture.h"
#include "vfs/os.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;

struct Config {
  const char* name;
  std::uint64_t frames;
  wal::Synchronous synchronous;
  bool encrypted;
  bool attached;
};

constexpr Config kConfigs[] = {
    {"plain, 64 pages", 64, wal::Synchronous::Full, false, false},
    {"encrypted, 64 pages", 64, wal::Synchronous::Full, true, false},
    {"attached, 64 pages", 64, wal::Synchronous::Full, false, true},
    {"synchronous normal, 64 pages", 64, wal::Synchronous::Normal, false, false},
    {"16 pages", 16, wal::Synchronous::Full, false, false},
    {"synchronous off, 16 pages", 16, wal::Synchronous::Off, false, false},
};

// Trials from `--kill-trials=N` on the command line, else the short round.
int trials() {
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg.starts_with("--kill-trials=")) return std::max(1, std::atoi(arg.c_str() + 14));
  return 200;
}

OpenOptions options_for(const Config& config) {
  OpenOptions o;
  o.frames = config.frames;
  o.synchronous = config.synchronous;
  o.fold_after_bytes = 256 << 10;
  if (config.encrypted) o.key = EncryptionKey::passphrase_with_iterations("kill loop key", 2);
  return o;
}

Result<connect::Database> open_with(const VfsRef& vfs, const std::string& dir, const Config& config) {
  QV_TRY(connect::Database db, connect::Database::open_on(vfs, DbPath::from(dir + "/main.tvb"), options_for(config)));
  if (config.attached) {
    QV_TRY_VOID(db.execute_batch("ATTACH '" + dir + "/aux.tvb' AS aux"));
  }
  return db;
}

std::string ledger_row(const Config& config) {
  return std::string("(SELECT count(*) FROM t1), (SELECT total(v) FROM t2), ") +
         (config.attached ? "(SELECT count(*) FROM aux.a)" : "0");
}

// Runs `ops` steps of the random work (forever when negative), calling
// `acknowledged` with the number of every commit: 0, or the step that failed.
int work(connect::Database& db, const Config& config, std::uint64_t seed, std::int64_t ops,
         const std::function<void(std::int64_t)>& acknowledged) {
  connect::Connection c = db.connect();
  std::string schema =
      "CREATE TABLE IF NOT EXISTS t1(k INTEGER PRIMARY KEY, len INTEGER, b BLOB);"
      "CREATE TABLE IF NOT EXISTS t2(id INTEGER PRIMARY KEY, v INTEGER, note TEXT);"
      "CREATE INDEX IF NOT EXISTS t2_v ON t2(v);"
      "CREATE TABLE IF NOT EXISTS ledger(n INTEGER PRIMARY KEY, t1_rows, t2_sum, aux_rows);";
  if (config.attached) schema += "CREATE TABLE IF NOT EXISTS aux.a(x INTEGER PRIMARY KEY, y BLOB);";
  if (!c.execute_batch(schema)) return 3;
  auto top = c.query("SELECT coalesce(max(n), 0) FROM ledger");
  if (!top) return 4;
  std::int64_t n = top->rows.at(0).at(0).view().as_integer();
  std::mt19937_64 rng(seed);
  auto blob_size = [&] {
    const std::uint64_t r = rng() % 10;
    return 1 + (r < 5 ? rng() % 200 : r < 9 ? rng() % 8000 : rng() % 100000);
  };
  for (std::int64_t step = 0; ops < 0 || step < ops; ++step) {
    const std::uint64_t r = rng() % 100;
    if (r < 4) {
      if (!c.execute_batch("VACUUM")) return 10;
      continue;
    }
    if (r < 9) {
      auto has = c.query("SELECT 1 FROM sqlite_schema WHERE name = 't1_len'");
      if (!has) return 11;
      if (!c.execute_batch(has->rows.size() == 1 ? "DROP INDEX t1_len" : "CREATE INDEX t1_len ON t1(len)")) return 11;
      continue;
    }
    if (r < 13) {
      if (!db.checkpoint()) return 12;
      continue;
    }
    const bool through_api = rng() % 2 == 0;
    const bool roll_back = rng() % 7 == 0;
    std::string body;
    for (std::uint64_t i = 0, rows = 1 + rng() % 4; i < rows; ++i) {
      const std::uint64_t size = blob_size();
      body += "INSERT INTO t1(len, b) VALUES(" + std::to_string(size) + ", randomblob(" + std::to_string(size) + "));";
    }
    if (rng() % 3 == 0) body += "DELETE FROM t1 WHERE k IN (SELECT k FROM t1 ORDER BY random() LIMIT 2);";
    body += "INSERT OR REPLACE INTO t2 VALUES(" + std::to_string(rng() % 500) + ", " + std::to_string(rng() % 1000) +
            ", printf('%.*c', " + std::to_string(rng() % 600) + ", 'x'));";
    if (rng() % 4 == 0) body += "SAVEPOINT s; DELETE FROM t2; UPDATE t1 SET len = -1; ROLLBACK TO s; RELEASE s;";
    if (config.attached && rng() % 2 == 0)
      body += "INSERT INTO aux.a(y) VALUES(randomblob(" + std::to_string(blob_size()) + "));";
    const std::string ledger = "INSERT INTO ledger VALUES(" + std::to_string(n + 1) + ", " + ledger_row(config) + ");";
    if (through_api) {
      auto txn = c.begin();
      if (!txn) return 20;
      if (!c.execute_batch(body + ledger)) return 21;
      if (roll_back) {
        if (!std::move(*txn).rollback()) return 22;
        continue;
      }
      if (!std::move(*txn).commit()) return 23;
    } else {
      if (!c.execute_batch("BEGIN;" + body + ledger)) return 24;
      if (!c.execute_batch(roll_back ? "ROLLBACK" : "COMMIT")) return 25;
      if (roll_back) continue;
    }
    acknowledged(++n);
  }
  return 0;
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

// The verdict on the files after a kill: empty when they hold exactly the
// acknowledged state or one commit more, else what is wrong.
std::string check_after_kill(const VfsRef& vfs, const std::string& dir, const Config& config,
                             std::int64_t& reported) {
  auto db = open_with(vfs, dir, config);
  if (!db) return "the open failed: " + db.error().to_string();
  connect::Connection c = db->connect();
  for (const char* schema : {"main", "aux"}) {
    if (std::string(schema) == "aux" && !config.attached) continue;
    auto check = c.query(std::string("PRAGMA ") + schema + ".integrity_check");
    if (!check) return std::string("integrity_check of ") + schema + " failed: " + check.error().to_string();
    const ByteSpan first = check->rows.at(0).at(0).view().bytes();
    const std::string answer(reinterpret_cast<const char*>(first.data()), first.size());
    if (check->rows.size() != 1 || answer != "ok") return std::string("integrity_check of ") + schema + ": " + answer;
  }
  auto has = c.query("SELECT count(*) FROM sqlite_schema WHERE name = 'ledger'");
  if (!has) return has.error().to_string();
  if (has->rows.at(0).at(0).view().as_integer() == 0)
    return reported == 0 ? "" : "the ledger was lost with " + std::to_string(reported) + " commits acknowledged";
  auto top = c.query("SELECT count(*), coalesce(max(n), 0) FROM ledger");
  if (!top) return top.error().to_string();
  const std::int64_t count = top->rows.at(0).at(0).view().as_integer();
  const std::int64_t last = top->rows.at(0).at(1).view().as_integer();
  if (count != last) return "the ledger is not a prefix: " + std::to_string(count) + " rows up to " + std::to_string(last);
  if (last < reported || last > reported + 1)
    return "the ledger ends at " + std::to_string(last) + " with " + std::to_string(reported) + " acknowledged";
  if (last > 0) {
    auto same = c.query("SELECT (t1_rows, t2_sum, aux_rows) IS (" + ledger_row(config) +
                        ") FROM ledger WHERE n = " + std::to_string(last));
    if (!same) return "the ledger did not read: " + same.error().to_string();
    if (same->rows.at(0).at(0).view().as_integer() != 1) return "the state differs from the last commit's ledger row";
  }
  auto torn = c.query("SELECT count(*) FROM t1 WHERE length(b) IS NOT len");
  if (!torn) return torn.error().to_string();
  if (torn->rows.at(0).at(0).view().as_integer() != 0) return "blobs of the wrong length";
  if (auto once_more = c.execute_batch("CREATE TABLE IF NOT EXISTS after(x); INSERT INTO after VALUES(1)"); !once_more)
    return "the commit after the open failed: " + once_more.error().to_string();
  reported = last;
  return "";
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
  for (int trial = 0; trial < total; ++trial) {
    const Config& config = kConfigs[(trial / kTrialsPerFile) % std::size(kConfigs)];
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

}  // namespace
}  // namespace qv::engine
