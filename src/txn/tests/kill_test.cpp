// Whole-stack process crashes: a child process opens the database (recovering
// it), commits counter transactions through the engine and a paged tree with
// a small pool, small log segments and frequent checkpoints, and reports each
// counter through a pipe only after its commit returned. The parent kills it
// with SIGKILL, either at a random time or just after the child announced a
// checkpoint, then recovers the file itself and checks that it opens, that
// the tree holds exactly the state of one counter, that the counter is at
// least every acknowledged one (and at most one past), and that writes go on
// after recovery. The next child continues the same file.
//
// QV_KILL_TRIALS sets the number of trials (a short round by default),
// QV_KILL_SEED the seed, QV_KILL_DIR the directory the files live in. A
// failure prints the seed, run and trial.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "txn/testing/counter_workload.h"
#include "txn/testing/crash_config.h"
#include "txn/testing/stack.h"
#include "vfs/os.h"

namespace qv::txn {
namespace {

using testing::CounterWorkload;
using testing::CrashConfig;
using testing::env_number;
using testing::options_of;
using testing::Stack;

constexpr std::uint64_t kMark = 1ULL << 63;  // a report with this bit announces a checkpoint
constexpr int kTrialsPerFile = 25;

const CrashConfig kConfigs[] = {
    {"8 KiB pages, 16 frames, 4 KiB segments", 8192, 16, 4096, 4},
    {"8 KiB pages, 32 frames, 8 KiB segments", 8192, 32, 8192, 7},
    {"16 KiB pages, 24 frames, 4 KiB segments", 16384, 24, 4096, 5},
    {"64 KiB pages, 64 frames, 8 KiB segments", 65536, 64, 8192, 6},
};

std::string base_directory() {
  if (const char* d = std::getenv("QV_KILL_DIR"); d && *d) return d;
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

// QV_KILL_CHECKPOINT_EVERY overrides every configuration's checkpoint interval.
std::uint64_t checkpoint_every(const CrashConfig& config) {
  return std::max<std::uint64_t>(1, env_number("QV_KILL_CHECKPOINT_EVERY", config.checkpoint_every));
}

void write_all(int fd, std::uint64_t word) {
  if (write(fd, &word, sizeof word) != sizeof word) _exit(20);
}

// The child: recover, then commit and report until killed.
[[noreturn]] void commit_until_killed(const std::string& error_file, const DbPath& path, const CrashConfig& config,
                                      std::uint64_t root, int report) {
  auto fail_with = [&](int status, const std::string& what) {
    std::ofstream(error_file) << what;
    _exit(status);
  };
  auto vfs = OsVfs::create();
  auto stack = Stack::open(vfs, path, options_of(config), CounterWorkload::tree(), root);
  if (!stack) fail_with(10, "the child's open failed: " + std::string(stack.error().detail()));
  CounterWorkload workload(config.page_size);
  const ByteVec key = testing::counter_row_key();
  const std::vector<tree::Datum> k{tree::Datum::blob(key)};
  auto found = stack->tree().point(stack->db().pool(), k);
  if (!found) fail_with(11, "the child could not read the counter: " + std::string(found.error().detail()));
  std::uint64_t n = *found ? static_cast<std::uint64_t>((**found)[1].view().as_integer()) + 1 : 1;
  for (;; ++n) {
    const bool inside = config.inside_every != 0 && n % config.inside_every == 0;
    if (auto r = workload.commit(*stack, n, inside); !r)
      fail_with(12, "commit " + std::to_string(n) + " failed: " + std::string(r.error().detail()));
    write_all(report, n);
    if (n % checkpoint_every(config) == 0) {
      write_all(report, kMark | n);
      if (auto r = stack->engine().checkpoint(); !r)
        fail_with(13, "the checkpoint after " + std::to_string(n) + " failed: " + std::string(r.error().detail()));
    }
  }
}

struct Trial {
  std::uint64_t acknowledged = 0;  // the highest counter the child reported
  std::string failure;
};

// Forks a child, kills it, and collects what it acknowledged.
Trial run_child(const std::string& dir, const DbPath& path, const CrashConfig& config, std::uint64_t root,
                std::mt19937_64& rng) {
  Trial trial;
  const std::string error_file = dir + "/child-error.txt";
  std::filesystem::remove(error_file);
  int fds[2];
  if (pipe(fds) != 0) {
    trial.failure = "no pipe";
    return trial;
  }
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    trial.failure = "no fork";
    return trial;
  }
  if (child == 0) {
    close(fds[0]);
    commit_until_killed(error_file, path, config, root, fds[1]);
  }
  close(fds[1]);
  auto take = [&](std::uint64_t word) {
    if (!(word & kMark)) trial.acknowledged = std::max(trial.acknowledged, word);
  };
  // Most kills land just after a checkpoint was announced (inside it, or in
  // the segment roll and retirement around it); the rest at a random time.
  const bool at_checkpoint = rng() % 4 != 0;
  if (at_checkpoint) {
    const std::uint64_t marks_wanted = 1 + rng() % 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::uint64_t marks = 0;
    while (marks < marks_wanted && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint64_t word = 0;
      if (read(fds[0], &word, sizeof word) != sizeof word) break;
      take(word);
      if (word & kMark) ++marks;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300000));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::uint64_t word = 0;
  while (read(fds[0], &word, sizeof word) == sizeof word) take(word);
  close(fds[0]);
  if (!WIFSIGNALED(status)) {
    std::ifstream in(error_file);
    std::stringstream what;
    what << in.rdbuf();
    trial.failure = "the child stopped by itself with status " + std::to_string(WEXITSTATUS(status)) + ": " + what.str();
  }
  return trial;
}

// Recovers the file in this process and checks it; then writes two more
// transactions around a checkpoint and checks they read back.
std::string check_after_kill(const DbPath& path, const CrashConfig& config, std::uint64_t root, std::uint64_t acknowledged,
                             CounterWorkload& workload, std::uint64_t& written) {
  auto vfs = OsVfs::create();
  auto stack = Stack::open(vfs, path, options_of(config), CounterWorkload::tree(), root);
  if (!stack) return "the file does not open: " + std::string(stack.error().detail());
  auto counter = workload.verify(*stack);
  if (!counter) return "the recovered tree is wrong: " + std::string(counter.error().detail());
  if (*counter < acknowledged)
    return "acknowledged commits were lost: counter " + std::to_string(*counter) + " after " +
           std::to_string(acknowledged) + " acknowledged";
  if (*counter > acknowledged + 1)
    return "counter " + std::to_string(*counter) + " is more than one past the " + std::to_string(acknowledged) +
           " acknowledged";
  const std::uint64_t c = *counter;
  if (auto r = workload.commit(*stack, c + 1); !r) return "a commit after recovery failed: " + std::string(r.error().detail());
  if (auto r = stack->engine().checkpoint(); !r)
    return "a checkpoint after recovery failed: " + std::string(r.error().detail());
  if (auto r = workload.commit(*stack, c + 2); !r)
    return "a second commit after recovery failed: " + std::string(r.error().detail());
  auto again = workload.verify(*stack);
  if (!again) return "the tree is wrong after writing on: " + std::string(again.error().detail());
  if (*again != c + 2) return "writes after recovery left counter " + std::to_string(*again);
  written = c + 2;
  return {};
}

void kill_round(std::uint64_t inside_every) {
  const std::uint64_t trials = env_number("QV_KILL_TRIALS", 200);
  const std::uint64_t seed = env_number("QV_KILL_SEED", 1601);
  std::cout << "whole-stack kill test: seed " << seed << ", " << trials << " trials\n";
  std::string dir_template = base_directory() + "/qv_stack_kill_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::string dir = dir_template;
  std::mt19937_64 rng(seed);

  std::uint64_t failures = 0, acknowledged_total = 0;
  std::uint64_t trial = 0;
  for (std::uint64_t run = 0; trial < trials; ++run) {
    CrashConfig config = kConfigs[run % std::size(kConfigs)];
    config.inside_every = inside_every;
    const DbPath path = DbPath::from(dir + "/run" + std::to_string(run) + ".tvb");
    std::uint64_t root = 0;
    {
      auto vfs = OsVfs::create();
      auto made = Stack::create(vfs, path, options_of(config), CounterWorkload::tree());
      ASSERT_TRUE(made) << made.error().detail();
      root = made->root();
    }
    CounterWorkload workload(config.page_size);
    std::uint64_t floor = 0;  // the last counter this process committed after a recovery
    for (int in_run = 0; in_run < kTrialsPerFile && trial < trials; ++in_run, ++trial) {
      const Trial t = run_child(dir, path, config, root, rng);
      std::string failure = t.failure;
      std::uint64_t written = floor;
      if (failure.empty())
        failure = check_after_kill(path, config, root, std::max(t.acknowledged, floor), workload, written);
      acknowledged_total += t.acknowledged > floor ? t.acknowledged - floor : 0;
      if (!failure.empty()) {
        ++failures;
        std::cout << "FAILED kill trial " << trial << " (seed " << seed << ", run " << run << ", trial " << in_run
                  << " of the run, " << config.name << "): " << failure << "\n";
        ++trial;
        break;  // the next run starts on a new file
      }
      floor = written;
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
      if (entry.path().filename().string().starts_with("run" + std::to_string(run) + ".tvb"))
        std::filesystem::remove(entry.path(), ignored);
  }
  std::cout << "whole-stack kill test: " << trial << " trials, " << failures << " failed, " << acknowledged_total
            << " commits acknowledged\n";
  std::filesystem::remove_all(dir);
  EXPECT_EQ(failures, 0u) << "seed " << seed;
}

TEST(StackKill, EveryAcknowledgedCommitSurvivesSigkill) { kill_round(0); }

// Every eleventh transaction checkpoints halfway through.
TEST(StackKill, CheckpointsInsideTransactions) { kill_round(11); }

}  // namespace
}  // namespace qv::txn
