// A real process crash: a child commits in a loop on the operating system's
// file system and reports every finished commit through a pipe; the parent
// kills it with SIGKILL at a random moment, recovers, and checks that every
// reported commit is in the log. The next child continues the same log.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "vfs/os.h"
#include "wal/tests/log_support.h"

namespace qv::wal {
namespace {

using test::kId;

// The child: recover, cut, continue the log, commit until killed.
[[noreturn]] void commit_forever(const DbPath& db, int report_fd) {
  auto vfs = OsVfs::create();
  test::CommitList seen;
  RecoveryStart start = test::start_at();
  auto out = recover::recover_keeping(*vfs, db, std::move(start), seen, true);
  if (!out || !recover::truncate_after(*vfs, db, *out)) _exit(2);
  auto wal = Wal::open_with(vfs, db, kId, out->end_lsn, out->end_sequence, 1 << 16, Synchronous::Full,
                            std::move(out->kept));
  if (!wal) _exit(3);
  ByteVec page = wal::testing::page_of(7, 700);
  for (std::uint64_t txn = out->highest_txn + 1;; ++txn) {
    if (!wal->append(txn, test::image_record(txn % 50 + 2, page)) || !wal->commit(txn, txn)) _exit(4);
    if (write(report_fd, &txn, sizeof txn) != sizeof txn) _exit(5);
  }
}

TEST(Kill, EveryReportedCommitSurvivesSigkill) {
  char dir_template[] = "/tmp/qv_wal_kill_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const DbPath db = DbPath::from(dir + "/kill.tvb");
  std::mt19937_64 rng(std::random_device{}());
  const std::uint64_t seed = rng();
  std::cout << "kill test seed " << seed << "\n";
  rng.seed(seed);
  std::set<std::uint64_t> reported;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      commit_forever(db, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 250));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    std::uint64_t txn;
    while (read(fds[0], &txn, sizeof txn) == sizeof txn) reported.insert(txn);
    close(fds[0]);

    auto vfs = OsVfs::create();
    test::CommitList recovered;
    auto out = recover::recover(*vfs, db, test::start_at(), recovered);
    ASSERT_TRUE(out) << out.error().detail();
    EXPECT_EQ(recovered.repeated, 0u);
    for (std::uint64_t t : reported) ASSERT_TRUE(recovered.commits.contains(t)) << "round " << round << " txn " << t;
  }
  EXPECT_GT(reported.size(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::wal
