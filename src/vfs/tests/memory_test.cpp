/*
 * Checks the in-memory file system: byte contents, open rules, clock and temporary names, file
 * locks and shared memory. Each test builds its own MemoryVfs, which holds its own set of names,
 * so no state passes between tests. Handles opened on one name of the same instance share bytes,
 * locks and shared memory, and many checks act through one handle and observe through another.
 * Errors are often compared by their exact message, so rewording one in the implementation breaks
 * these tests.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/memory.h"
#include "vfs/testing/test_support.h"

namespace qv {
namespace {

using vfs_test::options;
using vfs_test::text;

TEST(MemoryVfs, SeparateDirectoriesAndSharedFiles) {
  MemoryVfs one, two;
  DbPath p = DbPath::from("a.tvb");
  auto f = *one.open(p, options());
  EXPECT_TRUE(one.contains(p));
  EXPECT_FALSE(two.contains(p));
  ASSERT_TRUE(f->write_all_at(0, text("abcdefgh")));
  // Opened without leave to create, so success shows that the name was found and not made anew.
  auto g = *one.open(p, options(FileKind::MainDb, false));
  std::uint8_t buf[8];
  ASSERT_TRUE(g->read_exact_at(0, buf));
  EXPECT_EQ(std::memcmp(buf, "abcdefgh", 8), 0);
  ASSERT_TRUE(one.delete_file(p, true));
  EXPECT_FALSE(one.contains(p));
  EXPECT_FALSE(one.snapshot(p).has_value());
  std::memset(buf, 0, 8);
  ASSERT_TRUE(g->read_exact_at(0, buf));  // an earlier handle keeps the bytes
  EXPECT_EQ(std::memcmp(buf, "abcdefgh", 8), 0);

  std::uint8_t ten[10];
  // The 0xFF fill proves that a short read clears the rest of the buffer: from offset 5 of 8
  // bytes, 3 are read and the other 7 must turn to zero.
  std::memset(ten, 0xFF, sizeof ten);
  auto r = g->read_exact_at(5, ten);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kIoerrShortRead);
  EXPECT_EQ(r.error().message, "read 3 of 10 bytes at 5");
  EXPECT_EQ(std::memcmp(ten, "fgh\0\0\0\0\0\0\0", 10), 0);
}

// Writes inside the file, across its end, past it leaving a gap, and empty
// past it, each against a model of the bytes.
TEST(MemoryVfs, WritesLandWhereAModelPutsThem) {
  MemoryVfs vfs;
  auto f = *vfs.open(DbPath::from("w.tvb"), options());
  std::vector<std::uint8_t> model;
  struct Write {
    std::uint64_t offset;
    std::string bytes;
  };
  // The order matters, as each write builds on the size left by the last: 6, 6, 14, 24, 24, 30,
  // 30, 31, 31, 100003. The empty write at 30 still extends the file, from 24 to 30 bytes.
  const Write writes[] = {{0, "abcdef"}, {2, "XY"},   {4, "0123456789"}, {20, "tail"}, {0, ""},
                          {30, ""},      {14, "gap"}, {29, "zz"},        {0, "A"},   {100000, "far"}};
  for (const Write& w : writes) {
    SCOPED_TRACE(w.offset);
    ASSERT_TRUE(f->write_all_at(w.offset, text(w.bytes)));
    const std::uint64_t end = w.offset + w.bytes.size();
    // Growing with zeros comes before the copy, which would otherwise run past the model's end;
    // the zeros also stand for the gap a file must show.
    if (model.size() < end) model.resize(end, 0);
    std::copy(w.bytes.begin(), w.bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(w.offset));
    ASSERT_EQ(*f->file_size(), model.size());
    std::vector<std::uint8_t> got(model.size());
    // Rereads the whole file, so damage outside the range just written is caught too.
    ASSERT_TRUE(f->read_exact_at(0, got));
    EXPECT_EQ(got, model);
  }
}

TEST(MemoryVfs, RefusesDirectories) {
  MemoryVfs vfs;
  DbPath d = DbPath::from("/index");
  auto made = vfs.create_directory(d, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "directories are not supported by the memory file system");
  // The other directory and link calls must fail as well, so that a caller can't mistake the
  // refusal for an empty directory.
  EXPECT_FALSE(vfs.list_directory(d));
  EXPECT_FALSE(vfs.remove_tree(d));
  EXPECT_FALSE(vfs.sync_directory(d));
  EXPECT_FALSE(vfs.link_status(d));
  EXPECT_FALSE(vfs.read_link(d));
}

TEST(MemoryVfs, OpenRulesAndReadOnly) {
  MemoryVfs vfs;
  DbPath p = DbPath::from("x");
  auto r = vfs.open(p, options(FileKind::MainDb, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kCantOpen);
  EXPECT_EQ(r.error().message, "x does not exist");
  OpenOptions ro = options();
  ro.read_only = true;
  auto f = *vfs.open(p, ro);  // create with read_only creates the file
  EXPECT_TRUE(vfs.contains(p));
  EXPECT_EQ(f->write_all_at(0, text("a")).error().code, code::kReadOnly);
  EXPECT_EQ(f->write_all_at(0, text("a")).error().message, "Write on a read-only handle");
  EXPECT_EQ(f->truncate(0).error().message, "Truncate on a read-only handle");
  EXPECT_EQ(f->sync(1).error().message, "Sync on a read-only handle");
  OpenOptions ex = options();
  ex.exclusive = true;
  // Exclusive creation refuses a name that is already taken, here by the file the read-only open
  // made.
  EXPECT_EQ(vfs.open(p, ex).error().message, "x already exists");
  auto w = *vfs.open(p, options());
  // The end is computed before any byte moves: UINT64_MAX + 2 would wrap to 1 and pass for a tiny
  // write.
  EXPECT_EQ(w->write_all_at(UINT64_MAX, text("ab")).error().message, "write end overflowed");
  EXPECT_EQ(vfs.rename(DbPath::from("nope"), p).error().message, "rename: nope is not there");
  ASSERT_TRUE(vfs.rename(p, DbPath::from("y")));
  EXPECT_TRUE(*vfs.access(DbPath::from("y"), AccessKind::ReadWrite));
  EXPECT_FALSE(*vfs.access(p, AccessKind::Exists));
}

TEST(MemoryVfs, ClockTempNamesAndIdentity) {
  MemoryVfs vfs;
  WallTime before = *vfs.current_time();
  ASSERT_TRUE(vfs.sleep(1000000));
  EXPECT_EQ(vfs.clock(), 1000000u);
  // Sleeping advances clock() by the amount asked, but the wall time must not jump along with it.
  EXPECT_LT((*vfs.current_time()).seconds - before.seconds, 1);
  EXPECT_EQ(vfs.temp_path("x")->bytes(), "/tmp/x0000000000000001");
  // Occupies the name the counter would give next, so the following temp_path must skip 2 and
  // return 3.
  auto a = *vfs.open(DbPath::from("/tmp/x0000000000000002"), options());
  EXPECT_EQ(vfs.temp_path("x")->bytes(), "/tmp/x0000000000000003");
  auto b = *vfs.open(DbPath::from("b"), options());
  EXPECT_EQ(a->file_identity()->volume, 0u);
  EXPECT_NE(*a->file_identity(), *b->file_identity());
  EXPECT_EQ(a->device_characteristics().atomic_write_size, 65536u);
  EXPECT_EQ(a->device_characteristics().sector_size, 512u);
}

TEST(MemoryVfs, LocksApplyToEveryKindAndDropReleases) {
  MemoryVfs vfs;
  DbPath p = DbPath::from("x-wal");
  // Locks work on a Wal handle here, whereas the OS-backed file system grants such a handle
  // nothing and leaves its level at None.
  auto a = *vfs.open(p, options(FileKind::Wal));
  auto b = *vfs.open(p, options(FileKind::Wal));
  ASSERT_TRUE(a->lock(LockLevel::Shared));
  EXPECT_EQ(a->lock_level(), LockLevel::Shared);
  ASSERT_TRUE(a->lock(LockLevel::Exclusive));
  // A holder of Exclusive also counts as reserved when seen from another handle.
  EXPECT_TRUE(*b->check_reserved_lock());
  EXPECT_EQ(b->lock(LockLevel::Shared).error().message, "cannot raise to Shared");
  // Destroyed without an unlock; the lock has to go with the handle, or b could never climb.
  a.reset();
  EXPECT_FALSE(*b->check_reserved_lock());
  EXPECT_TRUE(b->lock(LockLevel::Exclusive));
}

TEST(MemoryVfs, SharedMemoryIsPerInode) {
  MemoryVfs vfs;
  auto a = *vfs.open(DbPath::from("m"), options());
  auto b = *vfs.open(DbPath::from("m"), options());
  auto j = *vfs.open(DbPath::from("m-journal"), options(FileKind::MainJournal));
  // The call succeeds with a null pointer for a journal, so callers must test the pointer as well
  // as the result.
  EXPECT_EQ(*j->shared_memory(), nullptr);
  auto sa = *a->shared_memory();
  auto sb = *b->shared_memory();
  EXPECT_EQ(sa, sb);
  // Without leave to create, an absent region comes back as null, not as an error.
  EXPECT_EQ(*sa->map(0, 1024, false), nullptr);
  // Creating region 2 also brings the lower ones into being: region 0 is found below without being
  // asked for.
  auto r = *sa->map(2, 1024, true);
  EXPECT_EQ(r->len(), 1024u);
  auto r0 = *sb->map(0, 4096, false);  // an existing region keeps its size
  EXPECT_EQ(r0->len(), 1024u);
  std::uint8_t buf[8];
  // 1020 + 8 = 1028 runs past the 1024-byte region.
  EXPECT_EQ(r->read(1020, buf).error().message, "shm read out of range");
  EXPECT_EQ(r->write(UINT64_MAX, text("ab")).error().message, "shm write overflowed");
  EXPECT_EQ(sa->lock({8, 1, true, true}).error().message, "shared-memory lock slot out of range");
  // Slots run from 0 to 7, so 3 slots starting at 6 would reach slot 8.
  EXPECT_EQ(sa->lock({6, 3, true, true}).error().message, "shared-memory lock range out of bounds");
  ASSERT_TRUE(sa->lock({0, 1, true, false}));
  // The shared hold blocks an exclusive request even when both come through the same object.
  EXPECT_EQ(sa->lock({0, 1, true, true}).error().message, "shared-memory slot 0 is held");
}

}  // namespace
}  // namespace qv
