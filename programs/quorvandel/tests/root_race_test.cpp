// Under --root, a folder inside the root swapped for a link to outside while
// the program runs: what the program checked is what it opens, so nothing
// outside the root is written or read, however the swaps fall.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "fixture.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 30;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// root/sub is a folder and root/alt a link to outside; a thread exchanges
// the two names until stopped.
class SwappedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "sub");
    fs::create_directories(outside());
    ASSERT_EQ(run_quorvandel({"--db", (root() / "db.qv").string(), "batch", "CREATE TABLE t(a); INSERT INTO t VALUES(1)"},
                             dir_)
                  .status,
              0);
    dir_.write("root/sub/p.json", "[\"inside\"]");
    dir_.write("outside/p.json", "[\"outside\"]");
    fs::create_directory_symlink(outside(), root() / "alt");
    before_ = names_in(outside());
  }
  void start_swapping() {
    swapper_ = std::thread([this] {
      const std::string a = (root() / "sub").string(), b = (root() / "alt").string();
      while (!stop_.load()) {
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        swaps_.fetch_add(1);
        // Short pauses: some runs see the folder throughout, some see it change.
        std::this_thread::sleep_for(std::chrono::microseconds(swaps_.load() % 2 == 0 ? 8000 : 300));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  Finished in_root(std::vector<std::string> words) {
    std::vector<std::string> args{"--root", root().string(), "--db", "db.qv"};
    args.insert(args.end(), words.begin(), words.end());
    return run_quorvandel(args, dir_);
  }

  ScratchDir dir_;
  std::set<std::string> before_;
  std::thread swapper_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
};

TEST_F(SwappedFolder, BackupsNeverLandOutsideTheRoot) {
  start_swapping();
  int written = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Finished got = in_root({"backup", "sub/copy" + std::to_string(round) + ".qv"});
    if (got.status == 0) ++written;
  }
  stop_ = true;
  swapper_.join();
  EXPECT_GT(swaps_.load(), 0u);
  EXPECT_EQ(names_in(outside()), before_) << "a copy was written outside the root";
  // The copies that were written are inside, in the real folder.
  std::size_t inside = 0;
  for (const char* folder : {"sub", "alt"}) {
    const fs::path at = root() / folder;
    if (fs::is_symlink(at)) continue;
    for (const std::string& name : names_in(at)) inside += name.starts_with("copy") && name.ends_with(".qv");
  }
  EXPECT_EQ(inside, static_cast<std::size_t>(written));
}

TEST_F(SwappedFolder, ParameterFilesAreNeverReadFromOutsideTheRoot) {
  start_swapping();
  for (int round = 0; round < kRounds; ++round) {
    const Finished got = in_root({"query", "SELECT ?1 AS v", "--params-file", "sub/p.json"});
    EXPECT_EQ(got.out.find("outside"), std::string::npos) << got.out;
  }
}

// The key file and the file an import reads are opened once, beneath the
// root: the outside file's key never opens the database, its rows never land.
TEST_F(SwappedFolder, KeyFilesAndImportsAreNeverReadFromOutsideTheRoot) {
  dir_.write("root/sub/k.key", "the inside key");
  dir_.write("outside/k.key", "the outside key");
  dir_.write("root/sub/rows.csv", "inside\n");
  dir_.write("outside/rows.csv", "outside\n");
  Launch made = quorvandel({"--db", (root() / "enc.qv").string(), "batch", "CREATE TABLE t(a)"}, dir_);
  made.env["QUORVANDEL_KEY"] = "the inside key";
  ASSERT_EQ(run(made).status, 0);
  ASSERT_EQ(in_root({"exec", "CREATE TABLE u(a)"}).status, 0);
  start_swapping();
  for (int round = 0; round < kRounds; ++round) {
    const Finished opened =
        run_quorvandel({"--root", root().string(), "--key-file", "sub/k.key", "--db", "enc.qv", "tables"}, dir_);
    // Read inside, refused, or missing for a moment: never the other key.
    EXPECT_EQ(opened.err.find("key is wrong"), std::string::npos) << opened.err;
    (void)in_root({"import", "sub/rows.csv", "--table", "u"});
  }
  stop_ = true;
  swapper_.join();
  const Finished rows = in_root(
      {"query", "SELECT 'outside ' || sum(a = 'outside') || ', inside ' || (sum(a = 'inside') > 0) AS n FROM u"});
  ASSERT_EQ(rows.status, 0) << rows.err;
  EXPECT_NE(rows.out.find("outside 0, inside 1"), std::string::npos) << rows.out;
}

}  // namespace
}  // namespace qv::front::testing
