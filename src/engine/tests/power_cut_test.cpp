// Power cuts through the engine's open: one run of the kill loop's work, with
// a small buffer pool, small log segments and frequent folds so that
// evictions, segment rolls and checkpoints happen, goes over a file system
// that records every change. The run is cut into stretches, each worked by a
// process of its own: some end with a clean close, others with a kill that
// leaves their unsynced writes in the page cache for the next process to read
// (and for a later power cut to take). Then, at crash points spread over the
// run, the files are rebuilt as a kill or a power cut there would have left
// them (a kill keeps every write and the first sector of the one under way; a
// power cut drops each file's unsynced writes, or keeps each of their 512-byte
// sectors on its own, the write under way's too, each file on its own),
// opened through connect::Database, checked with integrity_check, found to
// hold exactly the acknowledged state or one commit more (under synchronous
// NORMAL, after a power cut, a state from the last commit the log synced on),
// and given one more commit.
//
// The default run is a short round; `--cut-points=N` on the test program's
// command line tries N points of each configuration under each kind of
// crash, `--cut-points=all` every change of the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/kill_work.h"
#include "vfs/testing/recording_vfs.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using qv::testing::Crash;
using qv::testing::RecordingVfs;
using testing::Config;

// Under synchronous NORMAL a power cut may take the commits acknowledged
// since the log was last synced, never one before: the files then hold a
// state from the last synced commit on.
const Config kCutConfigs[] = {
    {"plain, 64 pages, 64 KiB log segments", 64, wal::Synchronous::Full, false, false, 64 << 10},
    {"16 pages, 16 KiB log segments", 16, wal::Synchronous::Full, false, false, 16 << 10},
    {"8 pages, 16 KiB log segments", 8, wal::Synchronous::Full, false, false, 16 << 10},
    {"encrypted, 64 pages, 32 KiB log segments", 64, wal::Synchronous::Full, true, false, 32 << 10},
    {"synchronous normal, 16 pages, 16 KiB log segments", 16, wal::Synchronous::Normal, false, false, 16 << 10},
    {"synchronous normal, 8 pages, 64 KiB log segments", 8, wal::Synchronous::Normal, false, false, 64 << 10},
};

constexpr std::size_t kAllPoints = 0;

// Points per configuration and crash from `--cut-points=N` (`all`: every
// change), else the short round.
std::size_t cut_points() {
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (arg == "--cut-points=all") return kAllPoints;
    if (arg.starts_with("--cut-points=")) return std::max(1, std::atoi(arg.c_str() + 13));
  }
  return 24;
}

struct Recorded {
  std::vector<RecordingVfs::Change> journal;
  // For each acknowledged commit, the changes made before it was acknowledged.
  std::vector<std::size_t> acknowledged_after;

  // The commits acknowledged before the change.
  std::int64_t acknowledged_before(std::size_t change) const {
    return std::upper_bound(acknowledged_after.begin(), acknowledged_after.end(), change) -
           acknowledged_after.begin();
  }
  // The commits a power cut while change `at` is under way must keep: those
  // acknowledged before the last sync of the log ahead of it (a sync of the
  // log makes all of it durable).
  std::int64_t synced_before(std::size_t at) const {
    for (std::size_t i = std::min(at, journal.size()); i-- > 0;) {
      const RecordingVfs::Change& change = journal[i];
      if (change.kind == RecordingVfs::Change::Kind::Sync && change.path.bytes().find("-wal.") != std::string::npos)
        return acknowledged_before(i);
    }
    return 0;
  }
};

// The stretches of the recorded run, each worked by a process of its own;
// the odd ones end killed, the even ones closed.
constexpr int kStretches = 4;
constexpr std::int64_t kStretchOps = 12;

Recorded record(const Config& config) {
  auto vfs = RecordingVfs::create();
  Recorded run;
  for (int stretch = 0; stretch < kStretches; ++stretch) {
    {
      auto db = testing::open_with(vfs, "cut", config);
      EXPECT_TRUE(db) << db.error().to_string();
      if (!db) return run;
      EXPECT_EQ(testing::work(*db, config, 7 + static_cast<std::uint64_t>(stretch), kStretchOps,
                              [&](std::int64_t) { run.acknowledged_after.push_back(vfs->changes()); }),
                0);
      // The handle goes as the process does: killed, nothing of its close is written.
      if (stretch % 2 == 1) vfs->kill_process(true);
    }
    vfs->kill_process(false);
  }
  run.journal = vfs->journal();
  return run;
}

// Keeps the files a failed crash point left in a new folder under /tmp and names it.
std::string keep_files(const MemoryVfs& files) {
  char dir_template[] = "/tmp/qv_power_cut_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return "(not kept)";
  for (const DbPath& path : files.paths()) {
    const std::optional<ByteVec> bytes = files.snapshot(path);
    if (!bytes) continue;
    std::ofstream out(fs::path(dir_template) / fs::path(path.c_str()).filename(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  return dir_template;
}

TEST(EnginePowerCut, EveryCrashPointOfARecordedRunRecovers) {
  const std::size_t points = cut_points();
  std::size_t tried = 0, changes = 0, commits = 0;
  // Points tried and failed under FULL (0) and NORMAL (1); the files of the
  // first failures of each configuration are kept.
  std::size_t tried_under[2] = {}, failed_under[2] = {};
  constexpr int kKeptPerConfig = 2;
  for (const Config& config : kCutConfigs) {
    SCOPED_TRACE(config.name);
    const Recorded run = record(config);
    ASSERT_GT(run.journal.size(), 100u);
    ASSERT_GT(run.acknowledged_after.size(), 10u);
    changes += run.journal.size();
    commits += run.acknowledged_after.size();
    const std::size_t total = run.journal.size() + 1;
    const std::size_t stride = points == kAllPoints ? 1 : std::max<std::size_t>(1, total / points);
    const std::vector<Crash> crashes = {Crash::Kill, Crash::PowerCutKeepingNothing, Crash::PowerCutKeepingSome};
    const std::size_t normal = config.synchronous == wal::Synchronous::Normal ? 1 : 0;
    int kept = 0;
    for (std::size_t c = 0; c < crashes.size(); ++c) {
      // Each kind of crash tries points of its own, spread over the run.
      for (std::size_t at = (stride * (c + 1)) / (crashes.size() + 1); at < total; at += stride) {
        const auto files = qv::testing::files_after_crash(run.journal, at, crashes[c], at);
        std::int64_t reported = run.acknowledged_before(at);
        const std::int64_t acknowledged = reported;
        std::optional<std::int64_t> floor;
        if (config.synchronous == wal::Synchronous::Normal && crashes[c] != Crash::Kill)
          floor = run.synced_before(at);
        const std::string verdict = testing::check_after_kill(files, "cut", config, reported, floor);
        ++tried;
        ++tried_under[normal];
        if (verdict.empty()) continue;
        ++failed_under[normal];
        if (kept == kKeptPerConfig) continue;
        ++kept;
        ADD_FAILURE() << qv::testing::crash_name(crashes[c]) << " at change " << at << " of " << run.journal.size()
                      << " (" << acknowledged << " commits acknowledged, " << floor.value_or(acknowledged)
                      << " synced): " << verdict << "; files kept in " << keep_files(*files->inner());
      }
    }
  }
  std::cout << tried << " crash points tried, in runs of " << changes << " changes and " << commits
            << " commits: under FULL " << failed_under[0] << " of " << tried_under[0] << " failed, under NORMAL "
            << failed_under[1] << " of " << tried_under[1] << "\n";
  EXPECT_EQ(failed_under[0] + failed_under[1], 0u);
}

// Under NORMAL a process killed right after a fold leaves what the fold
// logged after its checkpoint unsynced in the page cache; the next process
// opens on it (finding nothing to recover) and commits more, unsynced too,
// past it. A power cut then may take commits, but the file opens, at a state
// no older than the one the second process opened on.
TEST(EnginePowerCut, AnOpenAfterAKillUnderNormalMakesWhatItReadDurable) {
  const Config config = kCutConfigs[4];
  auto vfs = RecordingVfs::create();
  auto count_of = [](connect::Connection& c) -> std::int64_t {
    auto rows = c.query("SELECT count(*) FROM t");
    return rows ? rows->rows.at(0).at(0).view().as_integer() : -1;
  };
  {
    auto db = testing::open_with(vfs, "normal", config);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(x INTEGER PRIMARY KEY, b BLOB)"));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.execute_batch("INSERT INTO t(b) VALUES(randomblob(3000))"));
    ASSERT_TRUE(db->checkpoint());
    vfs->kill_process(true);
  }
  vfs->kill_process(false);
  std::int64_t opened_on = 0;
  {
    auto db = testing::open_with(vfs, "normal", config);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    opened_on = count_of(c);
    ASSERT_EQ(opened_on, 8);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.execute_batch("INSERT INTO t(b) VALUES(randomblob(20))"));
    vfs->kill_process(true);
  }
  vfs->kill_process(false);
  const std::vector<RecordingVfs::Change> journal = vfs->journal();
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    for (const Crash crash : {Crash::PowerCutKeepingNothing, Crash::PowerCutKeepingSome}) {
      const auto files = qv::testing::files_after_crash(journal, journal.size(), crash, seed);
      auto db = testing::open_with(files, "normal", config);
      ASSERT_TRUE(db) << qv::testing::crash_name(crash) << " " << seed << ": " << db.error().to_string() << " / "
                      << db.error().detail();
      connect::Connection c = db->connect();
      EXPECT_GE(count_of(c), opened_on) << qv::testing::crash_name(crash) << " " << seed;
    }
  }
}

// A recovery settles the free map (the pages a commit after the last
// checkpoint took are claimed in it) and folds the replayed pages into the
// file. A power cut anywhere in that open, each of its unsynced sectors kept
// or lost on its own, leaves a file that opens again with every commit: on an
// encrypted file a torn page differs in every sector, so the open may write
// in place no page whose whole image the log does not hold past the redo
// point the file names.
TEST(EnginePowerCut, APowerCutInTheOpenAfterARecoveryLosesNothing) {
  const Config config = kCutConfigs[3];
  ASSERT_TRUE(config.encrypted);
  auto vfs = RecordingVfs::create();
  auto count_of = [](connect::Connection& c) -> std::int64_t {
    auto rows = c.query("SELECT count(*) FROM t");
    return rows ? rows->rows.at(0).at(0).view().as_integer() : -1;
  };
  constexpr std::int64_t kRows = 12;
  {
    auto db = testing::open_with(vfs, "fold", config);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(x INTEGER PRIMARY KEY, b BLOB)"));
    for (int i = 0; i < kRows / 2; ++i) ASSERT_TRUE(c.execute_batch("INSERT INTO t(b) VALUES(randomblob(3000))"));
    ASSERT_TRUE(db->checkpoint());
    // Pages past the checkpoint's map, taken by acknowledged commits.
    for (int i = 0; i < kRows / 2; ++i) ASSERT_TRUE(c.execute_batch("INSERT INTO t(b) VALUES(randomblob(9000))"));
    vfs->kill_process(true);
  }
  vfs->kill_process(false);
  const std::size_t open_from = vfs->changes();
  {
    auto db = testing::open_with(vfs, "fold", config);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_EQ(count_of(c), kRows);
    vfs->kill_process(true);
  }
  vfs->kill_process(false);
  const std::vector<RecordingVfs::Change> journal = vfs->journal();
  ASSERT_GT(journal.size(), open_from + 4) << "the open after the kill wrote nothing";
  std::size_t tried = 0;
  for (std::size_t at = open_from; at <= journal.size(); ++at) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      const auto files = qv::testing::files_after_crash(journal, at, Crash::PowerCutKeepingSome, seed);
      ++tried;
      auto db = testing::open_with(files, "fold", config);
      ASSERT_TRUE(db) << "a power cut at change " << at << " of " << journal.size() << " (seed " << seed
                      << "): " << db.error().to_string() << " / " << db.error().detail();
      connect::Connection c = db->connect();
      auto check = c.query("PRAGMA integrity_check");
      ASSERT_TRUE(check) << check.error().to_string();
      const ByteSpan answer = check->rows.at(0).at(0).view().bytes();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()), answer.size()), "ok")
          << "change " << at << ", seed " << seed;
      EXPECT_EQ(count_of(c), kRows) << "change " << at << ", seed " << seed;
    }
  }
  EXPECT_GT(tried, 16u);
}

}  // namespace
}  // namespace qv::engine
