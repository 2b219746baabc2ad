/*
 * Arms write and sync faults, torn writes and simulated power cuts on a fault-injecting file
 * system, then checks which bytes are left. Faults are set on the FaultVfs, hit through the
 * handles it opened, and judged through the inner store, which shows what really reached the file.
 * A fault's count starts when it is armed, so the arming call has to sit directly before the
 * operations it should hit.
 */
#include <gtest/gtest.h>

#include "vfs/testing/fault_vfs.h"
#include "vfs/testing/test_support.h"

namespace qv {
namespace {

using testing::FaultVfs;
using vfs_test::options;
using vfs_test::text;

// Shows the file's current bytes, synced or not. The path must exist, since value() unwraps the
// snapshot unchecked.
ByteVec contents(FaultVfs& vfs, const char* path) { return vfs.inner()->snapshot(DbPath::from(path)).value(); }
ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

TEST(FaultVfs, FailsTheKthWriteAndSync) {
  FaultVfs vfs;
  auto f = *vfs.open(DbPath::from("a"), options());
  auto g = *vfs.open(DbPath::from("b"), options());
  vfs.fail_write_after(2, DbPath::from("a"));
  ASSERT_TRUE(f->write_all_at(0, text("one")));
  ASSERT_TRUE(g->write_all_at(0, text("other file")));  // not counted
  // Second write to "a" since arming, so it fails, and it fails before changing a byte: "one"
  // stays whole.
  auto r = f->write_all_at(0, text("two"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::kIoerrWrite);
  EXPECT_EQ(contents(vfs, "a"), bytes_of("one"));
  ASSERT_TRUE(f->write_all_at(0, text("three")));  // one-shot
  vfs.fail_sync_after(1);
  EXPECT_EQ(f->sync(0).error().code, code::kIoerrFsync);
  vfs.power_cut();
  EXPECT_TRUE(contents(vfs, "a").empty());  // the failed sync made nothing durable
  EXPECT_EQ(vfs.injected_failures(), 2u);
}

TEST(FaultVfs, PowerCutKeepsOnlySyncedBytes) {
  FaultVfs vfs;
  {
    auto f = *vfs.open(DbPath::from("db"), options());
    ASSERT_TRUE(f->write_all_at(0, text("durable")));
    ASSERT_TRUE(f->sync(0));
    ASSERT_TRUE(f->write_all_at(0, text("LOST")));
    // Grows the 7-byte file to 100. Neither the overwrite nor the new length was synced, so the
    // cut must undo both.
    ASSERT_TRUE(f->truncate(100));
  }
  vfs.power_cut();
  EXPECT_EQ(contents(vfs, "db"), bytes_of("durable"));
  // The durable bytes follow the file to its new name without another sync.
  ASSERT_TRUE(vfs.rename(DbPath::from("db"), DbPath::from("moved")));
  vfs.power_cut();
  EXPECT_EQ(contents(vfs, "moved"), bytes_of("durable"));
}

// A sync makes the file's bytes durable as its writes and truncations left
// them, in order; a file deleted on close is not restored by a power cut, yet
// its writes count and take injected faults.
TEST(FaultVfs, SyncKeepsTheFileAsWrittenAndFilesDeletedOnCloseAreNotTracked) {
  FaultVfs vfs;
  {
    auto f = *vfs.open(DbPath::from("db"), options());
    ASSERT_TRUE(f->write_all_at(0, text("abcdef")));
    ASSERT_TRUE(f->truncate(3));
    // Starts 2 bytes past the end at 3, so offsets 3 and 4 become zeros and the file is 7 bytes
    // long.
    ASSERT_TRUE(f->write_all_at(5, text("xy")));
    ASSERT_TRUE(f->sync(0));
    ASSERT_TRUE(f->write_all_at(0, text("LOST")));
    ASSERT_TRUE(f->truncate(1));
    ASSERT_TRUE(f->write_all_at(9, text("far")));
  }
  vfs.power_cut();
  // The explicit length is needed: without it the view would stop at the first NUL, after "abc".
  EXPECT_EQ(contents(vfs, "db"), bytes_of(std::string_view("abc\0\0xy", 7)));

  OpenOptions spill = options(FileKind::Transient);
  spill.delete_on_close = true;
  auto f = *vfs.open(DbPath::from("spill"), spill);
  const std::uint64_t writes = vfs.writes();
  ASSERT_TRUE(f->write_all_at(0, text("spilled")));
  vfs.fail_write_after(1);
  EXPECT_EQ(f->write_all_at(0, text("again")).error().code, code::kIoerrWrite);
  // The refused write counts as well as the successful one.
  EXPECT_EQ(vfs.writes(), writes + 2);
  vfs.power_cut();
  EXPECT_EQ(contents(vfs, "spill"), bytes_of("spilled"));
}

TEST(FaultVfs, TornWriteStopsAtASectorAndStickyFailures) {
  FaultVfs vfs;
  auto f = *vfs.open(DbPath::from("db"), options());
  ByteVec page(2048, 0xAA);
  vfs.tear_write_after(1, 512);
  EXPECT_EQ(f->write_all_at(100, page).error().code, code::kIoerrWrite);
  // The cut falls on a file offset that is a multiple of 512, not 512 bytes into the buffer: 412
  // of the 2048 bytes land.
  EXPECT_EQ(*f->file_size(), 512u);  // bytes 100..511 reached the file
  vfs.set_sticky(true);
  vfs.fail_write_after(1);
  EXPECT_FALSE(f->write_all_at(0, text("x")));
  EXPECT_FALSE(f->write_all_at(0, text("y")));
  // Once a sticky fault has fired, syncs fail too, although only a write fault was armed.
  EXPECT_FALSE(f->sync(0));
  vfs.clear_faults();
  EXPECT_TRUE(f->write_all_at(0, text("z")));
}

TEST(FaultVfs, PowerCutKeepingSomeIsReproducible) {
  // Each run builds its own file system, so equal seeds must give equal bytes.
  auto run = [](std::uint64_t seed) {
    FaultVfs vfs;
    auto f = *vfs.open(DbPath::from("db"), options());
    for (std::uint8_t i = 0; i < 16; ++i) {
      std::uint8_t b = static_cast<std::uint8_t>('a' + i);
      (void)f->write_all_at(i, ByteSpan(&b, 1));
    }
    f.reset();
    vfs.power_cut_keeping_some(seed);
    return contents(vfs, "db");
  };
  EXPECT_EQ(run(7), run(7));
  ByteVec kept = run(7);
  // Which unsynced bytes survive is up to the seed, so only the upper bound is checked.
  EXPECT_LE(kept.size(), 16u);
}

}  // namespace
}  // namespace qv
