/*
 * Pins the value types and lock tables that file systems share: path derivation, the mapping from
 * errno to result codes, the units that overlap the lock bytes, and the state machines for file
 * locks and shared-memory slots. The lock tests are single scripts in which each call depends on
 * the state left by the calls before it, so their lines can't be reordered. The other tests are
 * mostly tables of independent cases.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "vfs/contract.h"
#include "vfs/locks.h"
#include "vfs/shm_locks.h"

namespace qv {
namespace {

TEST(DbPath, CompanionNamesAndParents) {
  DbPath a = DbPath::from("a.tvb");
  EXPECT_EQ(a.wal().bytes(), "a.tvb-wal");
  EXPECT_EQ(a.shm().bytes(), "a.tvb-shm");
  EXPECT_EQ(a.journal().bytes(), "a.tvb-journal");
  // For a bare file name the two differ: parent() gives the empty path, while
  // containing_directory() gives "." and so can be opened as a directory.
  EXPECT_EQ(a.containing_directory()->bytes(), ".");
  EXPECT_EQ(a.parent()->bytes(), "");
  // A trailing slash is ignored, so "a/b/" has parent "a". A run of slashes before the last
  // component goes with it, while leading ones stay: "//x//y" gives "//x". The root and the empty
  // path have no parent.
  struct Case {
    const char* path;
    const char* parent;  // null: none
  } cases[] = {{"/", nullptr}, {"", nullptr}, {"/a", "/"}, {"/a/b", "/a"}, {"a/b/", "a"}, {"//x//y", "//x"}};
  for (const auto& c : cases) {
    auto p = DbPath::from(c.path).parent();
    if (c.parent == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.path;
    } else {
      ASSERT_TRUE(p.has_value()) << c.path;
      EXPECT_EQ(p->bytes(), c.parent) << c.path;
    }
  }
  EXPECT_FALSE(DbPath::from("/").containing_directory().has_value());
}

TEST(DbPath, MemoryNameAndText) {
  EXPECT_TRUE(DbPath::from(":memory:").is_memory());
  EXPECT_FALSE(DbPath::from(":memory:x").is_memory());
  EXPECT_FALSE(DbPath::from(":MEMORY:").is_memory());
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // display() puts U+FFFD in place of the invalid byte, whereas to_str() refuses the whole path.
  DbPath bad = DbPath::from("a\xFF" "b");
  EXPECT_FALSE(bad.to_str().has_value());
  EXPECT_EQ(bad.display(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(*DbPath::from("caf\xC3\xA9").to_str(), "caf\xC3\xA9");
}

TEST(VfsError, CodeChoiceOfFromIo) {
  // The operation matters as much as the errno: EIO gives 1034 for Sync but plain 10 for Rename,
  // and ENOENT gives 5898 for Delete but 14 for Open.
  struct Case {
    VfsOperation op;
    int err;
    std::int32_t code;
  } cases[] = {
      {VfsOperation::Delete, ENOENT, 5898},  {VfsOperation::Open, EISDIR, 526},  {VfsOperation::Read, ENOSPC, 13},
      {VfsOperation::Lock, EACCES, 3},       {VfsOperation::Write, EPERM, 3},    {VfsOperation::Read, EISDIR, 266},
      {VfsOperation::Rename, EIO, 10},       {VfsOperation::Sync, EIO, 1034},    {VfsOperation::Open, ENOENT, 14},
      {VfsOperation::GetTempPath, EIO, 6410}, {VfsOperation::FullPathname, EIO, 782},
  };
  for (const auto& c : cases) {
    VfsError e = VfsError::from_io(c.op, c.err);
    EXPECT_EQ(e.code, c.code) << vfs_operation::name(c.op);
    // rfind with position 0 can only match at the start, so this asks whether the message begins
    // with the operation's name and a colon.
    EXPECT_EQ(e.message.rfind(std::string(vfs_operation::name(c.op)) + ": ", 0), 0u) << e.message;
  }
}

TEST(VfsError, DisplayAboutAndEngineError) {
  VfsError e = VfsError::of(1034, "Sync: disk on fire");
  EXPECT_EQ(e.display(), extended_code::message(1034));
  EXPECT_EQ(e.primary_code(), PrimaryCode::IoErr);
  // about() adds the path to the message only. The code survives it and the conversion to DbError,
  // where the specific text becomes detail() and message() stays the generic text of the code.
  e = std::move(e).about("main.tvb");
  EXPECT_EQ(e.message, "Sync: disk on fire (main.tvb)");
  DbError d = e;
  EXPECT_EQ(d.extended_code, 1034);
  EXPECT_EQ(d.detail(), "Sync: disk on fire (main.tvb)");
  EXPECT_EQ(d.message(), extended_code::message(1034));
}

// The lock bytes start at 0x40000000, which is 131072 * 8192, and span 512 bytes. The first
// argument is where unit 0 begins: from 0x3FFFFF00 in steps of 256, unit 0 ends just below the
// range and units 1 and 2 cover it. A unit size of zero is accepted and gives 512 entries.
TEST(LockBytes, PagesUnderTheLockBytes) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(units_under_the_lock_bytes(0, 8192), V{131072});
  EXPECT_EQ(units_under_the_lock_bytes(0, 4096), V{262144});
  EXPECT_EQ(units_under_the_lock_bytes(0x3FFFFF00, 256), (V{1, 2}));
  EXPECT_EQ(units_under_the_lock_bytes(0x40000100, 256), V{0});
  EXPECT_EQ(units_under_the_lock_bytes(0x40000200, 256), V{});
  EXPECT_EQ(units_under_the_lock_bytes(0, 0).size(), 512u);
}

TEST(LockTable, StepRules) {
  using L = LockLevel;
  using O = LockOutcome;
  // Each call names the holder, the level it says it has and the level it wants. Illegal marks a
  // step the rules forbid, Busy a permitted step that another holder blocks.
  LockTable t;
  EXPECT_EQ(t.acquire(1, L::Shared, L::Shared), O::Illegal);
  EXPECT_EQ(t.acquire(1, L::None, L::Shared), O::Granted);
  EXPECT_EQ(t.acquire(2, L::None, L::Shared), O::Granted);
  EXPECT_EQ(t.acquire(1, L::None, L::Reserved), O::Illegal);  // only from Shared
  EXPECT_EQ(t.acquire(1, L::Shared, L::Reserved), O::Granted);
  EXPECT_EQ(t.acquire(2, L::Shared, L::Reserved), O::Busy);
  EXPECT_EQ(t.acquire(3, L::None, L::Pending), O::Illegal);
  EXPECT_EQ(t.acquire(1, L::Reserved, L::Pending), O::Granted);
  EXPECT_EQ(t.acquire(3, L::None, L::Shared), O::Busy);  // pending stops new readers
  EXPECT_EQ(t.acquire(2, L::Shared, L::Exclusive), O::Illegal);
  EXPECT_EQ(t.acquire(1, L::Pending, L::Exclusive), O::Busy);  // 2 still reads
  EXPECT_EQ(t.release(2, L::Shared, L::None), O::Granted);
  // The Busy answer above left holder 1 at Pending, so the same step succeeds once the last other
  // reader is gone.
  EXPECT_EQ(t.acquire(1, L::Pending, L::Exclusive), O::Granted);
  EXPECT_FALSE(t.shared.contains(1));
  EXPECT_EQ(t.release(1, L::Exclusive, L::Reserved), O::Illegal);
  // Undoing the step to Exclusive must restore everything that step changed: the holder returns to
  // the shared set, which it had left, and is pending again.
  t.undo_step(1, L::Exclusive, L::Pending);
  EXPECT_FALSE(t.exclusive.has_value());
  EXPECT_TRUE(t.shared.contains(1));
  EXPECT_TRUE(t.pending.has_value());
  t.release_all(1);
  EXPECT_FALSE(t.has_holder());
}

TEST(ShmLockTable, RangesAndConflicts) {
  ShmLockTable t;
  // There are 8 slots, so offset 6 with count 3 ends at 9 and is out of bounds. 0xFFFF + 2 no
  // longer fits in 16 bits and is reported as an overflow instead of wrapping to a small,
  // valid-looking end.
  struct Bad {
    std::uint16_t offset, count;
    const char* message;
  } bad[] = {{0, 0, "shared-memory lock range out of bounds"},
             {6, 3, "shared-memory lock range out of bounds"},
             {0xFFFF, 2, "shared-memory lock range overflowed"}};
  for (const auto& b : bad) {
    auto r = t.apply({b.offset, b.count, true, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::kMisuse);
    EXPECT_EQ(r.error().message, b.message);
  }
  EXPECT_TRUE(t.is_unlocked());
  ASSERT_TRUE(t.apply({3, 1, true, false}));
  // The whole range is checked before any slot is taken: the reader on slot 3 refuses the
  // exclusive request for 3 and 4, and slot 4 stays free for the exclusive lock taken below.
  auto r = t.apply({3, 2, true, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kBusy);
  EXPECT_EQ(r.error().message, "shared-memory slot 3 is held");
  EXPECT_EQ(t.readers(4), 0u);  // nothing changed
  ASSERT_TRUE(t.apply({4, 2, true, true}));
  // A shared request passes slot 3, which has only a reader, and stops at slot 4, the first one
  // held exclusively.
  EXPECT_EQ(t.apply({0, 8, true, false}).error().message, "shared-memory slot 4 is held");
  ASSERT_TRUE(t.apply({3, 1, false, false}));
  ASSERT_TRUE(t.apply({4, 2, false, true}));
  ASSERT_TRUE(t.apply({3, 1, false, false}));  // releasing below zero stays at zero
  EXPECT_TRUE(t.is_unlocked());
}

}  // namespace
}  // namespace qv
