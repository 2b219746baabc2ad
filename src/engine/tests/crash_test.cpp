// Crash tests of the engine's whole write path: a workload of SQL batches
// (inserts big enough to split leaves, updates, deletes, rollbacks, tables
// created and dropped in the middle) runs over a file system that fails or
// tears the k-th write and then loses power, with a small pool and frequent
// folds so that evictions and checkpoints happen. The reopened database must
// hold exactly the tables and rows of the last commit reported (or of the one
// after it, whose commit record may have reached the log before the
// failure); SQLite, running the same statements, gives each state.
//
// QV_CRASH_POINTS sets how many write positions are tried (default 60, 20
// for the encrypted runs).

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "engine/connect.h"
#include "engine/tests/table_dump.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::engine {
namespace {

using testing::Dump;

const DbPath kPath = DbPath::from("crash.tvb");

OpenOptions small_pool() {
  OpenOptions o;
  o.page_size = 8192;
  o.frames = 48;
  o.fold_after_bytes = 256 << 10;
  return o;
}

// One statement of the workload and whether it ends a transaction.
struct Step {
  std::string sql;
  bool commits = false;
};

std::vector<Step> workload_steps() {
  std::vector<Step> steps;
  std::mt19937_64 rng(11);
  steps.push_back({"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c INTEGER UNIQUE)", true});
  for (int txn = 1; txn <= 30; ++txn) {
    steps.push_back({"BEGIN", false});
    if (txn == 8) steps.push_back({"CREATE TABLE u(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID", false});
    for (int op = 0; op < 12; ++op) {
      const std::uint64_t dice = rng() % 100;
      const std::uint64_t key = rng() % 300;
      const std::string text(150 + rng() % 300, static_cast<char>('a' + txn % 26));
      if (dice < 60) {
        steps.push_back({"INSERT OR REPLACE INTO t VALUES(" + std::to_string(key) + ", '" + text + "', " +
                             std::to_string(key * 7 + txn) + ")",
                         false});
      } else if (dice < 75) {
        steps.push_back({"UPDATE t SET b = b || 'x' WHERE a BETWEEN " + std::to_string(key) + " AND " +
                             std::to_string(key + 20),
                         false});
      } else if (dice < 90) {
        steps.push_back({"DELETE FROM t WHERE a < " + std::to_string(key % 40 + txn), false});
      } else if (txn >= 8 && txn < 20) {
        steps.push_back({"INSERT OR REPLACE INTO u VALUES('k" + std::to_string(key) + "', '" + text + "')", false});
      }
    }
    if (txn == 20) steps.push_back({"DROP TABLE u", false});
    steps.push_back({txn % 6 == 3 ? "ROLLBACK" : "COMMIT", txn % 6 != 3});
  }
  return steps;
}

struct Run {
  std::vector<Dump> states;  // states[n]: after n commits of the workload
  std::size_t reported = 0;
  bool ready = false;
  bool finished = false;
};

// Opens a new database (before `arm`), then runs the workload until the first failure.
template <class Arm>
Run run_workload(const std::shared_ptr<qv::testing::FaultVfs>& vfs, const OpenOptions& options, Arm arm) {
  Run run;
  oracle::Database sqlite;
  run.states.push_back(testing::dump_of(sqlite));
  auto db = connect::Database::open_on(vfs, kPath, options);
  if (!db) return run;
  connect::Connection c = db->connect();
  run.ready = true;
  arm();
  for (const Step& step : workload_steps()) {
    EXPECT_TRUE(sqlite.execute(step.sql).ok()) << step.sql;
    // The commit record may reach the log even when the statement fails.
    if (step.commits) run.states.push_back(testing::dump_of(sqlite));
    if (!c.execute_batch(step.sql)) return run;
    if (step.commits) ++run.reported;
  }
  run.finished = true;
  return run;
}

std::optional<Dump> reopen(const std::shared_ptr<qv::testing::FaultVfs>& vfs, const OpenOptions& options) {
  auto db = connect::Database::open_on(vfs, kPath, options);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return std::nullopt;
  connect::Connection c = db->connect();
  return testing::dump_of(c);
}

std::uint64_t fault_free_writes(const OpenOptions& options) {
  auto vfs = qv::testing::FaultVfs::create();
  std::uint64_t armed_at = 0;
  const Run run = run_workload(vfs, options, [&] { armed_at = vfs->writes(); });
  EXPECT_TRUE(run.finished);
  // Without a fault, a reopen after the close finds the last state.
  const auto got = reopen(vfs, options);
  EXPECT_TRUE(got && *got == run.states.back());
  return vfs->writes() - armed_at;
}

void crash_everywhere(bool tear, bool keep_some, const OpenOptions& options = small_pool(),
                      std::uint64_t default_tries = 60) {
  const std::uint64_t writes = fault_free_writes(options);
  ASSERT_GT(writes, 20u);
  const char* points = std::getenv("QV_CRASH_POINTS");
  const std::uint64_t tries = points ? std::strtoull(points, nullptr, 10) : default_tries;
  const std::uint64_t stride = std::max<std::uint64_t>(1, writes / std::max<std::uint64_t>(tries, 1));
  std::size_t past_zero = 0;
  for (std::uint64_t k = 1; k <= writes; k += stride) {
    SCOPED_TRACE("write " + std::to_string(k) + (tear ? " torn" : " failed"));
    auto vfs = qv::testing::FaultVfs::create();
    const Run run = run_workload(vfs, options, [&] {
      vfs->set_sticky(true);
      if (tear) vfs->tear_write_after(k);
      else vfs->fail_write_after(k);
    });
    ASSERT_TRUE(run.ready);
    if (keep_some) vfs->power_cut_keeping_some(k);
    else vfs->power_cut();
    vfs->clear_faults();
    const auto got = reopen(vfs, options);
    ASSERT_TRUE(got);
    const bool at_reported = *got == run.states[run.reported];
    const bool one_after = run.reported + 1 < run.states.size() && *got == run.states[run.reported + 1];
    EXPECT_TRUE(at_reported || one_after) << "recovered " << got->size() << " lines after " << run.reported
                                          << " reported commits";
    if (!at_reported && !one_after) return;
    if (run.reported > 0) ++past_zero;
  }
  EXPECT_GT(past_zero, 0u);
}

// A new file fails or tears at each of its writes, then power goes: the path
// then holds no file or a whole new one, and an open gives an empty database
// that takes a table and keeps it. Plain and encrypted files alike.
void power_cut_while_made(const OpenOptions& options) {
  std::uint64_t writes = 0;
  {
    auto vfs = qv::testing::FaultVfs::create();
    ASSERT_TRUE(connect::Database::open_on(vfs, kPath, options));
    writes = vfs->writes();
  }
  ASSERT_GT(writes, 3u);
  for (const bool tear : {false, true}) {
    for (const bool keep_some : {false, true}) {
      for (std::uint64_t k = 1; k <= writes; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + (tear ? " torn" : " failed") + (keep_some ? ", some kept" : ""));
        auto vfs = qv::testing::FaultVfs::create();
        vfs->set_sticky(true);
        if (tear) vfs->tear_write_after(k);
        else vfs->fail_write_after(k);
        (void)connect::Database::open_on(vfs, kPath, options);
        if (keep_some) vfs->power_cut_keeping_some(k);
        else vfs->power_cut();
        vfs->clear_faults();
        {
          auto db = connect::Database::open_on(vfs, kPath, options);
          ASSERT_TRUE(db) << db.error().to_string();
          connect::Connection c = db->connect();
          EXPECT_EQ(testing::dump_of(c), Dump{});
          ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES(7)"));
        }
        auto db = connect::Database::open_on(vfs, kPath, options);
        ASSERT_TRUE(db) << db.error().to_string();
        connect::Connection c = db->connect();
        EXPECT_EQ(testing::dump_of(c), (Dump{"table t", "(INTEGER 7)"}));
      }
    }
  }
}

OpenOptions encrypted() {
  OpenOptions options = small_pool();
  options.key = EncryptionKey::passphrase_with_iterations("crash key", 2);
  return options;
}

TEST(EngineCrash, PowerCutWhileAFileIsMade) { power_cut_while_made(small_pool()); }
TEST(EngineCrash, PowerCutWhileAnEncryptedFileIsMade) { power_cut_while_made(encrypted()); }

TEST(EngineCrash, FailedWriteAnywhere) { crash_everywhere(false, false); }
TEST(EngineCrash, TornWriteAnywhere) { crash_everywhere(true, false); }
TEST(EngineCrash, PowerCutKeepingSomeWrites) { crash_everywhere(true, true); }
// Every write of an encrypted file differs from the bytes it replaces, even
// when the page does not: fewer positions by default, each costs more.
TEST(EngineCrash, EncryptedTornWriteAnywhere) { crash_everywhere(true, false, encrypted(), 20); }
TEST(EngineCrash, EncryptedPowerCutKeepingSomeWrites) { crash_everywhere(true, true, encrypted(), 20); }

}  // namespace
}  // namespace qv::engine
