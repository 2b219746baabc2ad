// Power cuts through the engine's open: one run of the kill loop's work, with
// a small buffer pool, small log segments and frequent folds so that
// evictions, segment rolls and checkpoints happen, goes over a file system
// that records every change. Then, at crash points spread over the run, the
// files are rebuilt as a kill or a power cut there would have left them
// (unsynced writes dropped, or kept sector by sector; the write under way
// torn at 512 bytes), opened through connect::Database, checked with
// integrity_check, found to hold exactly the acknowledged state or one
// commit more, and given one more commit.
//
// The default run is a short round; `--cut-points=N` on the test program's
// command line tries N points of each configuration under each kind of
// crash, `--cut-points=all` every change of the run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/tests/kill_work.h"
#include "vfs/testing/recording_vfs.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using qv::testing::Crash;
using qv::testing::RecordingVfs;
using testing::Config;

struct CutConfig {
  Config config;
  // Under synchronous NORMAL a power cut may take acknowledged commits:
  // such a file is tried under kills only.
  bool power_cuts;
};

const CutConfig kCutConfigs[] = {
    {{"plain, 64 pages, 64 KiB log segments", 64, wal::Synchronous::Full, false, false, 64 << 10}, true},
    {{"16 pages, 16 KiB log segments", 16, wal::Synchronous::Full, false, false, 16 << 10}, true},
    {{"encrypted, 64 pages, 32 KiB log segments", 64, wal::Synchronous::Full, true, false, 32 << 10}, true},
    {{"synchronous normal, 16 pages, 16 KiB log segments", 16, wal::Synchronous::Normal, false, false, 16 << 10},
     false},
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
};

Recorded record(const Config& config) {
  auto vfs = RecordingVfs::create();
  Recorded run;
  {
    auto db = testing::open_with(vfs, "cut", config);
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return run;
    EXPECT_EQ(testing::work(*db, config, 7, 40, [&](std::int64_t) { run.acknowledged_after.push_back(vfs->changes()); }),
              0);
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
  for (const CutConfig& cut : kCutConfigs) {
    SCOPED_TRACE(cut.config.name);
    const Recorded run = record(cut.config);
    ASSERT_GT(run.journal.size(), 100u);
    ASSERT_GT(run.acknowledged_after.size(), 10u);
    changes += run.journal.size();
    commits += run.acknowledged_after.size();
    const std::size_t total = run.journal.size() + 1;
    const std::size_t stride = points == kAllPoints ? 1 : std::max<std::size_t>(1, total / points);
    std::vector<Crash> crashes = {Crash::Kill};
    if (cut.power_cuts) crashes.insert(crashes.end(), {Crash::PowerCutKeepingNothing, Crash::PowerCutKeepingSome});
    for (std::size_t c = 0; c < crashes.size(); ++c) {
      // Each kind of crash tries points of its own, spread over the run.
      for (std::size_t at = (stride * (c + 1)) / (crashes.size() + 1); at < total; at += stride) {
        const auto files = qv::testing::files_after_crash(run.journal, at, crashes[c], at);
        std::int64_t reported = static_cast<std::int64_t>(
            std::upper_bound(run.acknowledged_after.begin(), run.acknowledged_after.end(), at) -
            run.acknowledged_after.begin());
        const std::int64_t acknowledged = reported;
        const std::string verdict = testing::check_after_kill(files, "cut", cut.config, reported);
        ++tried;
        if (verdict.empty()) continue;
        ADD_FAILURE() << qv::testing::crash_name(crashes[c]) << " at change " << at << " of " << run.journal.size()
                      << " (" << acknowledged << " commits acknowledged): " << verdict << "; files kept in "
                      << keep_files(*files->inner());
        return;
      }
    }
  }
  std::cout << tried << " crash points recovered, in runs of " << changes << " changes and " << commits
            << " commits\n";
}

}  // namespace
}  // namespace qv::engine
