// Whole-stack power cuts: the counter workload runs through the engine and a
// paged tree on a file system that fails or tears the k-th write (anywhere,
// in the data file only, or in the open log segment only) or fails the k-th
// sync, and then loses power, keeping all, none or a random part of what was
// written since each file's last sync. Pools are small (evictions and spills
// happen) and log segments small (rolls and retirement happen). Some trials
// cut the power a second time while the file is being recovered. Then the
// file must open with exactly the state of one counter, no earlier than the
// last acknowledged commit and no later than the one in flight, and take
// further commits that survive another cut.
//
// QV_POWER_CUT_TRIALS sets the number of trials, QV_POWER_CUT_SEED the seed;
// a failure prints the trial's seed, which QV_POWER_CUT_ONLY reruns alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "txn/testing/counter_workload.h"
#include "txn/testing/crash_config.h"
#include "txn/testing/stack.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::txn {
namespace {

using qv::testing::FaultVfs;
using testing::CounterWorkload;
using testing::CrashConfig;
using testing::env_number;
using testing::options_of;
using testing::Stack;

const DbPath kPath = DbPath::from("/db/cut.tvb");

const CrashConfig kConfigs[] = {
    {"8 KiB pages, 32 frames, 8 KiB segments", 8192, 32, 8192, 3},
    {"8 KiB pages, 16 frames, 4 KiB segments", 8192, 16, 4096, 4},
    {"16 KiB pages, 24 frames, 4 KiB segments", 16384, 24, 4096, 5},
    {"64 KiB pages, 64 frames, 8 KiB segments", 65536, 64, 8192, 4},
};

enum class Fault { FailWrite, TearWrite, TearDataWrite, TearLogWrite, FailSync, None };
const char* fault_name(Fault f) {
  switch (f) {
    case Fault::FailWrite: return "a failed write";
    case Fault::TearWrite: return "a torn write";
    case Fault::TearDataWrite: return "a torn data-file write";
    case Fault::TearLogWrite: return "a torn write of the open log segment";
    case Fault::FailSync: return "a failed sync";
    case Fault::None: return "no fault";
  }
  return "?";
}

// Commits n, checkpointing after every `every`-th; false at the first failure.
bool step(CounterWorkload& w, Stack& stack, std::uint64_t n, std::uint64_t every, std::uint64_t inside_every,
          bool& committed) {
  committed = false;
  if (!w.commit(stack, n, inside_every != 0 && n % inside_every == 0)) return false;
  committed = true;
  if (n % every == 0 && !stack.engine().checkpoint()) return false;
  return true;
}

void cut(FaultVfs& vfs, std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0: vfs.power_cut(); break;
    case 1: vfs.power_cut_keeping_some(rng()); break;
    default: vfs.power_cut_keeping_sectors(rng()); break;
  }
  vfs.clear_faults();
}

// One trial; an empty answer when it passed.
std::string trial(const CrashConfig& config, std::uint64_t seed, std::string& what) {
  std::mt19937_64 rng(seed);
  auto vfs = FaultVfs::create();
  const StoreOptions options = options_of(config);
  CounterWorkload workload(config.page_size);
  std::uint64_t root = 0, acknowledged = 0, in_flight = 0;
  {
    auto made = Stack::create(vfs, kPath, options, CounterWorkload::tree());
    if (!made) return "create failed: " + std::string(made.error().detail());
    Stack& stack = *made;
    root = stack.root();
    const std::uint64_t warm = 1 + rng() % 24;
    const std::uint64_t writes_before = vfs->writes();
    bool committed = false;
    for (std::uint64_t n = 1; n <= warm; ++n) {
      if (!step(workload, stack, n, config.checkpoint_every, config.inside_every, committed)) return "a commit failed before any fault";
      acknowledged = n;
    }
    const std::uint64_t per_commit = std::max<std::uint64_t>(1, (vfs->writes() - writes_before) / warm);
    const Fault fault = static_cast<Fault>(rng() % 6);
    const std::uint64_t k = 1 + rng() % (per_commit * 16);
    vfs->set_sticky(rng() % 4 != 0);
    switch (fault) {
      case Fault::FailWrite: vfs->fail_write_after(k); break;
      case Fault::TearWrite: vfs->tear_write_after(k); break;
      case Fault::TearDataWrite: vfs->tear_write_after(1 + k / 4, rng() % 2 ? 512 : 4096, kPath); break;
      case Fault::TearLogWrite:
        vfs->tear_write_after(1 + k % 4, 512, stack.engine().wal().segment_path(stack.engine().wal().sequence()));
        break;
      case Fault::FailSync: vfs->fail_sync_after(1 + k / 2); break;
      case Fault::None: break;
    }
    what = std::string(fault_name(fault)) + " at " + std::to_string(k) + ", after " + std::to_string(warm) + " commits";
    const std::uint64_t more = 1 + rng() % 24;
    for (std::uint64_t n = acknowledged + 1; n <= warm + more; ++n) {
      in_flight = n;
      const bool ok = step(workload, stack, n, config.checkpoint_every, config.inside_every, committed);
      if (committed) acknowledged = n;
      if (!ok) break;
    }
  }
  cut(*vfs, rng);
  if (rng() % 3 == 0) {
    // The power fails again while the file is being recovered.
    const std::uint64_t j = 1 + rng() % 40;
    vfs->set_sticky(true);
    if (rng() % 2 == 0) vfs->fail_write_after(j);
    else vfs->tear_write_after(j);
    what += ", a second cut at write " + std::to_string(j) + " of recovery";
    { auto during = Stack::open(vfs, kPath, options, CounterWorkload::tree(), root); }
    cut(*vfs, rng);
  }
  std::uint64_t c = 0;
  {
    auto stack = Stack::open(vfs, kPath, options, CounterWorkload::tree(), root);
    if (!stack) return "the file does not open: " + std::string(stack.error().detail());
    auto counter = workload.verify(*stack);
    if (!counter) return "the recovered tree is wrong: " + std::string(counter.error().detail());
    c = *counter;
    if (c < acknowledged)
      return "acknowledged commits were lost: counter " + std::to_string(c) + " after " +
             std::to_string(acknowledged) + " acknowledged";
    if (c > std::max(acknowledged, in_flight))
      return "counter " + std::to_string(c) + " was never committed (" + std::to_string(acknowledged) +
             " acknowledged)";
    bool committed = false;
    if (!step(workload, *stack, c + 1, 1, 0, committed))
      return "writing after recovery failed at " + std::to_string(c + 1);
    if (!workload.commit(*stack, c + 2)) return "writing after recovery failed at " + std::to_string(c + 2);
  }
  vfs->power_cut();
  auto stack = Stack::open(vfs, kPath, options, CounterWorkload::tree(), root);
  if (!stack) return "the file does not open after writing on: " + std::string(stack.error().detail());
  auto counter = workload.verify(*stack);
  if (!counter) return "the tree is wrong after writing on: " + std::string(counter.error().detail());
  if (*counter != c + 2) return "writes after recovery left counter " + std::to_string(*counter);
  return {};
}

void cut_round(std::uint64_t inside_every) {
  const std::uint64_t trials = env_number("QV_POWER_CUT_TRIALS", 200);
  const std::uint64_t seed = env_number("QV_POWER_CUT_SEED", 2203);
  const std::uint64_t only = env_number("QV_POWER_CUT_ONLY", 0);
  std::cout << "whole-stack power cuts: seed " << seed << ", " << trials << " trials\n";
  std::mt19937_64 seeds(seed);
  std::uint64_t failures = 0;
  for (std::uint64_t t = 0; t < trials; ++t) {
    const std::uint64_t trial_seed = only != 0 ? only : seeds();
    CrashConfig config = kConfigs[trial_seed % std::size(kConfigs)];
    config.inside_every = inside_every;
    std::string what;
    const std::string failure = trial(config, trial_seed, what);
    if (!failure.empty()) {
      ++failures;
      std::cout << "FAILED power cut, trial seed " << trial_seed << " (" << config.name << "; " << what
                << "): " << failure << "\n";
    }
    if (only != 0) break;
  }
  std::cout << "whole-stack power cuts: " << (only != 0 ? 1 : trials) << " trials, " << failures << " failed\n";
  EXPECT_EQ(failures, 0u) << "seed " << seed;
}

TEST(StackPowerCut, EveryAcknowledgedCommitSurvivesACut) { cut_round(0); }

// Every eleventh transaction checkpoints halfway through.
TEST(StackPowerCut, CheckpointsInsideTransactions) { cut_round(11); }

}  // namespace
}  // namespace qv::txn
