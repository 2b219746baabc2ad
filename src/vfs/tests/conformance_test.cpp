/*
 * Checks the conformance suite from two sides: real file systems must get a full score from it,
 * and its report must count and print outcomes correctly. expect_clean is the strict path, used
 * for the OS and in-memory file systems, and demands 26 passes out of 26 checks. NoShmVfs wraps
 * the in-memory one to withhold shared memory, which turns two passes into skips. A skip leaves a
 * report clean but is not counted as passed, while a single failure makes it unclean.
 */
#include <gtest/gtest.h>

#include "vfs/conformance.h"
#include "vfs/memory.h"
#include "vfs/os.h"
#include "vfs/testing/test_support.h"

namespace qv {
namespace {

// is_clean() alone would accept skipped checks, so the passed count is compared as well; together
// they demand that nothing was skipped.
void expect_clean(Vfs& vfs, const DbPath& dir) {
  ConformanceReport report = conformance::run(vfs, dir);
  EXPECT_EQ(report.results.size(), 26u);
  EXPECT_TRUE(report.is_clean()) << report.to_text();
  EXPECT_EQ(report.passed(), 26u) << report.to_text();
  EXPECT_EQ(report.vfs_name, vfs.name());
}

TEST(Conformance, UnixFileSystemPassesEveryCheck) {
  vfs_test::TempDir dir;
  OsVfs vfs;
  expect_clean(vfs, dir.path());
}

TEST(Conformance, MemoryFileSystemPassesEveryCheck) {
  MemoryVfs vfs;
  expect_clean(vfs, DbPath::from("/scratch"));
}

TEST(Conformance, OutcomesAndText) {
  struct Case {
    std::optional<std::string> reason;
    CheckOutcome::Kind kind;
    std::string text;
  } cases[] = {
      {std::nullopt, CheckOutcome::Kind::Pass, ""},
      {"skip:   no shared memory here ", CheckOutcome::Kind::Skip, "no shared memory here"},
      {"open: 14 (cannot open)", CheckOutcome::Kind::Fail, "open: 14 (cannot open)"},
  };
  for (const auto& c : cases) {
    CheckOutcome o = conformance::outcome_of(c.reason);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.reason, c.text);
  }
  ConformanceReport r;
  r.vfs_name = "x";
  for (int i = 0; i < 24; ++i) r.results.push_back({"vfs.a", {CheckOutcome::Kind::Pass, ""}});
  r.results.push_back({"vfs.shm.round-trips", {CheckOutcome::Kind::Skip, "this VFS has no shared memory"}});
  r.results.push_back({"vfs.shm.locks-exclude", {CheckOutcome::Kind::Skip, "this VFS has no shared memory"}});
  EXPECT_TRUE(r.is_clean());
  EXPECT_EQ(r.passed(), 24u);
  // Overwrites one of the 24 passes, so the report now holds 23 passes, 2 skips and 1 failure.
  r.results.front() = {"vfs.open.create-and-reopen", {CheckOutcome::Kind::Fail, "open: 14 (nope)"}};
  EXPECT_FALSE(r.is_clean());
  ASSERT_EQ(r.failures().size(), 1u);
  std::string text = r.to_text();
  // The first line is 7 characters long with its newline at index 6, so a search from index 8
  // finds the end of the second line and the substring holds exactly two lines.
  EXPECT_EQ(text.substr(0, text.find('\n', 8) + 1),
            "vfs: x\nvfs.open.create-and-reopen                   FAIL (open: 14 (nope))\n");
  EXPECT_NE(text.find("vfs.shm.locks-exclude                        skip (this VFS has no shared memory)\n"),
            std::string::npos);
}

// A file system whose files have no shared memory: the two shm checks skip.
class NoShmVfs final : public Vfs {
 public:
  std::string debug() const override { return "NoShmVfs"; }
  std::string name() const override { return "no-shm"; }
  VfsResult<std::unique_ptr<VfsFile>> open(const DbPath& p, OpenOptions o) override {
    if (o.kind == FileKind::MainDb) o.kind = FileKind::TempDb;  // memory gives shm only to main files
    return inner_.open(p, o);
  }
  VfsResult<void> delete_file(const DbPath& p, bool s) override { return inner_.delete_file(p, s); }
  VfsResult<void> rename(const DbPath& a, const DbPath& b) override { return inner_.rename(a, b); }
  VfsResult<bool> access(const DbPath& p, AccessKind k) override { return inner_.access(p, k); }
  VfsResult<DbPath> full_pathname(const DbPath& p) override { return inner_.full_pathname(p); }
  VfsResult<void> randomness(MutByteSpan b) override { return inner_.randomness(b); }
  VfsResult<WallTime> current_time() override { return inner_.current_time(); }
  VfsResult<DbPath> temp_path(std::string_view p) override { return inner_.temp_path(p); }
  VfsResult<void> sleep(std::uint64_t us) override { return inner_.sleep(us); }

 private:
  MemoryVfs inner_;
};

TEST(Conformance, MissingSharedMemorySkips) {
  NoShmVfs vfs;
  ConformanceReport report = conformance::run(vfs, DbPath::from("/s"));
  EXPECT_TRUE(report.is_clean()) << report.to_text();
  EXPECT_EQ(report.passed(), 24u);
  // The shared-memory checks are the last two of the 26, at indexes 24 and 25; a check added after
  // them would shift what these lines look at.
  EXPECT_EQ(report.results[24].outcome.kind, CheckOutcome::Kind::Skip);
  EXPECT_EQ(report.results[25].outcome.reason, "this VFS has no shared memory");
}

}  // namespace
}  // namespace qv
