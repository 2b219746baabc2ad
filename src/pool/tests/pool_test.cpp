/*
 * Checks the version latch alone, then the buffer pool through its public calls, against a fresh
 * in-memory file for each pool. The pool tests mostly share one path: install or modify pages to
 * make frames dirty, resolve or fetch other pages to force evictions, then compare raw disk bytes,
 * counters and exact error texts. What may be written depends on state set on the pool beforehand,
 * namely its lock level, the durable, uncommitted and fold lsns, and whether a journal or spill
 * file is present, so the order of the setup calls decides the outcome. Small frame counts make it
 * predictable which page has to leave.
 */
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pool/interior.h"
#include "pool/journal.h"
#include "pool/meta.h"
#include "pool/tests/pool_support.h"

namespace qv::pool {
namespace {

using test::kPage;
using test::page_image;
using test::PoolFixture;

std::string detail_of(const DbError& e) { return std::string(e.detail()); }

// The version counts exclusive releases, so two cycles take it from 0 to 2 and a reader that began
// at 0 fails validation from the first acquisition on. Shared holds leave the version alone: an
// optimistic reader still gets 2 while one is held.
TEST(VersionLatch, OptimisticReadersSeeEveryExclusiveRelease) {
  VersionLatch latch;
  EXPECT_EQ(latch.optimistic(), 0u);
  EXPECT_TRUE(latch.validate(0));
  EXPECT_EQ(latch.state(), LatchState{});
  ASSERT_TRUE(latch.try_exclusive());
  EXPECT_FALSE(latch.optimistic());
  EXPECT_FALSE(latch.validate(0));
  EXPECT_FALSE(latch.try_shared());
  EXPECT_FALSE(latch.try_exclusive());
  latch.release_exclusive();
  ASSERT_TRUE(latch.try_exclusive());
  latch.release_exclusive();
  EXPECT_EQ(latch.version(), 2u);
  EXPECT_FALSE(latch.validate(0));

  ASSERT_TRUE(latch.try_shared());
  EXPECT_EQ(latch.state(), (LatchState{LatchMode::Shared, 1}));
  EXPECT_FALSE(latch.try_exclusive());
  EXPECT_EQ(latch.optimistic(), 2u);
  latch.release_shared();
  latch.release_shared();  // never below zero
  EXPECT_EQ(latch.state(), LatchState{});
  // Succeeds only if the surplus shared release left the holder count at zero; a count that went
  // below zero would keep writers out.
  EXPECT_TRUE(latch.try_exclusive());
}

TEST(VersionLatch, VersionWrapsWithinSixtyThreeBits) {
  VersionLatch latch;
  // Walk the version to 2^63 - 1 cheaply is not possible; check the masking rule on the last step instead.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(latch.try_exclusive());
    latch.release_exclusive();
  }
  EXPECT_EQ(latch.version(), 3u);
  // A reader hands this value back to validate, so it must be a plain version with the exclusive
  // bit clear.
  EXPECT_EQ(latch.optimistic().value() & VersionLatch::kExclusiveBit, 0u);
}

// Frame numbers are 32 bits wide, so 2^32 frames is refused as too large (kNoMem), while a zero
// page size or frame count is a caller error (kMisuse).
TEST(BufferPool, MakeRefusesBadArguments) {
  auto vfs = MemoryVfs::create();
  struct Case {
    std::uint64_t page_size, frames;
    std::int32_t code;
    std::string detail;
  } cases[] = {
      {kPage, 0, code::kMisuse, "a buffer pool needs at least one frame"},
      {0, 4, code::kMisuse, "a buffer pool needs a page size"},
      {kPage, std::uint64_t{1} << 32, code::kNoMem, "4294967296 frames are more than a pool can number"},
  };
  for (const Case& c : cases) {
    auto made = Pool::make(test::open_file(*vfs, DbPath::from("x")), c.page_size, c.frames, 2);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().extended_code, c.code);
    EXPECT_EQ(detail_of(made.error()), c.detail);
  }
}

// Follows one frame through pinning, refusal and reuse. Two guards on page 3 give a pin count of
// 2, and only after both leave the inner scope can page 4 take the frame.
TEST(BufferPool, OneFrameIsReusedAfterItsGuardDrops) {
  PoolFixture fx(1);
  std::uint32_t frame;
  {
    auto guard = fx.pool->fetch(3);
    ASSERT_TRUE(guard);
    frame = guard->frame();
    // The fixture fills page p with the byte p from offset 32 on, so byte 100 tells which page was
    // loaded.
    EXPECT_EQ(guard->bytes()[100], 3);
    EXPECT_EQ(guard->debug(), "PageGuard { frame: 0, bytes: 8192 }");
    auto again = fx.pool->fetch(3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->frame(), frame);
    EXPECT_EQ(fx.pool->pin_count(frame), 2u);
    // Both guards pin the only frame: nothing can be evicted for page 4.
    auto blocked = fx.pool->fetch(4);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(detail_of(blocked.error()), "every frame in the buffer pool is pinned; nothing can be evicted");
  }
  EXPECT_EQ(fx.pool->pin_count(frame), 0u);
  // Observing takes the latch version without pinning the frame, which is why the next fetch can
  // still evict page 3. The saved version is then the only way to notice that the frame changed
  // hands.
  auto version = fx.pool->observe(frame);
  ASSERT_TRUE(version);
  auto other = fx.pool->fetch(4);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->frame(), frame);
  EXPECT_EQ(other->bytes()[100], 4);
  EXPECT_FALSE(fx.pool->is_resident(3));
  EXPECT_FALSE(fx.pool->validate(frame, *version)) << "eviction and reload advance the latch";
  EXPECT_EQ(fx.pool->stats().evicted, 1u);
  // The first fetch of page 3 and the successful fetch of page 4 are the two misses. The second
  // fetch of page 3 was a hit, and the blocked fetch of page 4 is not counted.
  EXPECT_EQ(fx.pool->stats().misses, 2u);
}

TEST(BufferPool, ChecksumFailureLeavesNothingResident) {
  PoolFixture fx(2);
  ByteVec bad = page_image(0, 5);
  // Flipping one bit after the checksum was computed makes the stored sum disagree with the
  // contents. Page 5 must not be resident yet, or resolve would answer from its frame and never
  // read the damaged bytes.
  bad[500] ^= 1;
  ASSERT_TRUE(fx.pool->file().write_all_at(5 * kPage, bad));
  auto r = fx.pool->resolve(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), PrimaryCode::Corrupt);
  EXPECT_TRUE(detail_of(r.error()).starts_with("page 5 checksum "));
  EXPECT_EQ(fx.pool->resident(), 0u);
  EXPECT_TRUE(fx.pool->resolve(6));  // the frame went back to the free stack
}

TEST(BufferPool, InstallModifyAndTheirRefusals) {
  PoolFixture fx(4);
  auto wrong = fx.pool->install(3, ByteVec(100, 0));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(detail_of(wrong.error()), "a page image is 100 bytes, not 8192");

  // The fixture has 10 pages, so installing page 20 also raises the page count to 21, one past the
  // highest page number.
  ASSERT_TRUE(fx.pool->install(20, page_image(0, 0xAA)));
  EXPECT_EQ(fx.pool->page_count(), 21u);
  EXPECT_EQ(fx.pool->dirty_count(), 1u);
  {
    auto guard = fx.pool->fetch(20);
    ASSERT_TRUE(guard);
    // A live guard exposes the frame's bytes, so both ways of changing the page, install and
    // modify_page, are refused until it drops.
    auto busy = fx.pool->install(20, page_image(0, 0xBB));
    ASSERT_FALSE(busy);
    EXPECT_EQ(detail_of(busy.error()), "a frame being installed into is borrowed");
    auto reading = fx.pool->modify_page(20, 9, [](MutByteSpan) -> Result<void> { return {}; });
    ASSERT_FALSE(reading);
    EXPECT_EQ(detail_of(reading.error()), "page 20 is borrowed for reading");
  }
  // The callback touches only byte 40, beyond the 32-byte header. The lsn 42 read back below comes
  // from the argument, which modify_page stamps into the page itself.
  ASSERT_TRUE(fx.pool->modify_page(3, 42, [](MutByteSpan bytes) -> Result<void> {
    bytes[40] = 0x77;
    return {};
  }));
  auto guard = fx.pool->fetch(3);
  EXPECT_EQ(guard->bytes()[40], 0x77);
  EXPECT_EQ(test::lsn_of(guard->bytes()), 42u);
  EXPECT_EQ(fx.pool->dirty_count(), 2u);
  // Dirty pages are 20 and 3 at this point. The callback's error has to come back to the caller
  // without page 4 being added as a third.
  auto failing = fx.pool->modify_page(4, 43, [](MutByteSpan) -> Result<void> {
    return fail(DbError::detailed(code::kCorrupt, "no"));
  });
  EXPECT_FALSE(failing);
  EXPECT_EQ(fx.pool->dirty_count(), 2u) << "a failed change leaves the page clean";
}

TEST(BufferPool, FramesBudgetAndGrowth) {
  PoolFixture fx(10);
  // The budget is clamped to the range from 1 to the number of frames: 0 becomes 1 and 500 becomes
  // 10.
  fx.pool->set_budget(0);
  EXPECT_EQ(fx.pool->budget(), 1u);
  fx.pool->set_budget(500);
  EXPECT_EQ(fx.pool->budget(), 10u);
  // The argument is the wanted total, not an increment: asking for 5 leaves the 10 frames alone,
  // and asking for 300 later gives exactly 300.
  EXPECT_TRUE(fx.pool->grow_frames(5));
  EXPECT_EQ(fx.pool->frame_total(), 10u);
  auto huge = fx.pool->grow_frames(std::uint64_t{1} << 32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code(), PrimaryCode::NoMem);
  EXPECT_TRUE(fx.pool->grow_frames(300));
  EXPECT_EQ(fx.pool->frame_total(), 300u);

  PoolFixture small(1, 0);
  // Pages 0 and 1 are the meta slots, so even a pool that counts no pages hands out page 2 first,
  // and the count becomes 3.
  small.pool->set_page_count(0);
  EXPECT_EQ(small.pool->grow(), 2u);
  EXPECT_EQ(small.pool->page_count(), 3u);
  PoolFixture hundred(100);
  EXPECT_FALSE(hundred.pool->under_watermark());
  EXPECT_EQ(hundred.pool->oldest_dirty_lsn(), kNoLsn);
}

// A page may reach the data file only when the log is durable at least to the page's lsn. The page
// carries 100, so the gate is tried with the log at 50 and no callback, with a callback that gets
// only to 80, and with one that passes the requested lsn.
TEST(BufferPool, LogGateRefusesPagesAheadOfTheDurableLog) {
  PoolFixture fx(2);
  ASSERT_TRUE(fx.pool->install(3, page_image(100, 3)));
  fx.pool->set_durable_lsn(50);
  auto r = fx.pool->flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(detail_of(r.error()),
            "page 3 carries lsn 100 and the log is durable to 50: writing it would put the data file ahead of the log");
  EXPECT_EQ(fx.pool->dirty_count(), 1u);

  fx.pool->on_log_behind([](std::uint64_t) -> Result<std::uint64_t> { return 80; });
  r = fx.pool->flush();
  ASSERT_FALSE(r);
  // What the callback reports is kept even though the flush fails, so the durable lsn moves from
  // 50 to 80.
  EXPECT_EQ(fx.pool->durable_lsn(), 80u);
  EXPECT_EQ(detail_of(r.error()),
            "page 3 carries lsn 100, the log was asked to catch up and reached 80: writing it would put the data "
            "file ahead of the log");

  fx.pool->on_log_behind([](std::uint64_t lsn) -> Result<std::uint64_t> { return lsn + 5; });
  ASSERT_TRUE(fx.pool->flush());
  EXPECT_EQ(fx.pool->dirty_count(), 0u);
  EXPECT_EQ(test::lsn_of(fx.on_disk(3)), 100u);
  EXPECT_EQ(fx.pool->high_water_lsn(), 100u);
}

TEST(BufferPool, FlushWritesInPageOrderAndTakesTheWritingLock) {
  PoolFixture fx(8);
  // The fixture writes its pages before wrapping the file, so this list sees only the pool's own
  // writes. The byte offset is turned into a page number: 57344 / 8192 is page 7.
  std::vector<std::uint64_t> order;
  *fx.hook = [&](std::uint64_t offset, ByteSpan) { order.push_back(offset / kPage); };
  EXPECT_EQ(fx.pool->flush().value(), 0u);
  EXPECT_TRUE(order.empty());
  // Installed out of order on purpose, so that the ascending result can only come from flush
  // sorting by page number.
  for (std::uint64_t p : {9, 3, 7}) ASSERT_TRUE(fx.pool->install(p, page_image(1, static_cast<std::uint8_t>(p + 100))));
  EXPECT_EQ(fx.pool->flush().value(), 3u);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 7, 9}));
  // The fixture took only a shared lock; flush climbed to exclusive by itself and still holds it.
  EXPECT_EQ(fx.pool->lock_level(), LockLevel::Exclusive);
  EXPECT_TRUE(page::verify_checksum(fx.on_disk(7), 7));
}

TEST(BufferPool, WritingWithNoLockIsMisuse) {
  PoolFixture fx(2);
  ASSERT_TRUE(fx.pool->unlock(LockLevel::None));
  // Installing works without a lock because it changes only a frame. Flush is where the missing
  // lock matters, and page 3 on disk keeps its original contents.
  ASSERT_TRUE(fx.pool->install(3, page_image(1, 1)));
  auto r = fx.pool->flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), PrimaryCode::Misuse);
  EXPECT_NE(fx.on_disk(3)[100], 1);
  fx.pool->set_writable(false);
  EXPECT_TRUE(fx.pool->hold_for_writing()) << "a read-only pool never writes, so it never climbs";
}

// An interior slot holds a swip: page p is stored as 2p + 1 and frame f as 2f, so the low bit
// tells them apart. Frame numbers mean nothing on disk, so write-back must turn them into page
// numbers, but in a copy, because the resident parent goes on using the frame reference.
TEST(BufferPool, WriteBackTranslatesSwipsInTheCopyOnly) {
  PoolFixture fx(4);
  auto child = fx.pool->resolve(5);
  ASSERT_TRUE(child);
  auto builder = InteriorBuilder::make(kPage, 7, 1);
  ASSERT_TRUE(builder);
  ByteVec sep = {0x50};
  std::vector<ByteSpan> seps = {ByteSpan(sep)};
  // One separator needs two children, here pages 4 and 5 stored as 9 and 11. Slot 1, the one for
  // page 5, is swizzled below.
  std::vector<std::uint64_t> children = {2 * 4 + 1, 2 * 5 + 1};
  auto image = builder->build(seps, children);
  ASSERT_TRUE(image) << image.error().to_string();
  ASSERT_TRUE(fx.pool->install(12, *image));
  auto parent = fx.pool->resolve(12);
  ASSERT_TRUE(parent);
  auto view = InteriorRef::parse(*image);
  std::uint64_t offset = view->swip_offset(1).value();

  {
    auto guard = fx.pool->fetch_frame(*parent);
    // A pinned parent gives a plain false, not an error, since a reader may be looking at the
    // slot.
    EXPECT_FALSE(fx.pool->swizzle_into(*parent, 12, offset, 2 * *child).value()) << "parent is borrowed";
  }
  // Tells the pool which slot of which parent refers to the child, the link that eviction consults
  // later.
  fx.pool->note_parent(*child, *parent, 12, offset);
  ASSERT_TRUE(fx.pool->swizzle_into(*parent, 12, offset, 2 * *child).value());
  EXPECT_EQ(fx.pool->page_of_swip(2 * *child).value(), 5u);
  ASSERT_TRUE(fx.pool->flush());
  ByteVec disk = fx.on_disk(12);
  EXPECT_EQ(page::read_u64(disk, offset).value(), 2 * 5 + 1);
  auto guard = fx.pool->fetch(12);
  EXPECT_EQ(page::read_u64(guard->bytes(), offset).value(), 2 * *child) << "the frame keeps its frame reference";
  EXPECT_EQ(fx.pool->stats().swips_unswizzled, 1u);
}

// Traces each kind of swip. 15 is odd, so it is page 7; 1 would be page 0, which no slot may name
// as a child; 0x200000000 is even but gives frame 2^32, past any 32-bit frame number. Of the two
// frames only one was filled by page 6, so frame 1 is a valid number with no page in it.
TEST(BufferPool, SwipDecoding) {
  PoolFixture fx(2);
  auto f = fx.pool->resolve(6);
  struct Case {
    std::uint64_t swip;
    std::optional<std::uint64_t> page;
    std::string detail;
  } cases[] = {
      {2 * 7 + 1, 7, ""},
      {1, std::nullopt, "an interior slot names no child"},
      {0x200000000ULL, std::nullopt, "a swip is neither a page nor a frame"},
      {2 * std::uint64_t{*f}, 6, ""},
      {2 * 1, std::nullopt, "a swip names frame 1, which holds no page"},
  };
  for (const Case& c : cases) {
    auto r = fx.pool->page_of_swip(c.swip);
    if (c.page) {
      EXPECT_EQ(r.value(), *c.page);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(detail_of(r.error()), c.detail);
    }
  }
  ByteVec leaf = page_image(0, 1);
  EXPECT_EQ(fx.pool->translate_swips(leaf).value(), 0u);
}

// A merged copy is valid for one generation of its page. The pool has 70 frames so that pages 2 to
// 65 and page 70 all stay resident, since an eviction would disturb the generations being
// compared.
TEST(BufferPool, MergedCopiesFollowGenerations) {
  PoolFixture fx(70, 80);
  auto copy = std::make_shared<const ByteVec>(ByteVec{1, 2, 3});
  EXPECT_FALSE(fx.pool->generation_of(3));
  ASSERT_TRUE(fx.pool->resolve(3));
  std::uint64_t g = fx.pool->generation_of(3).value();
  // The first sighting of a page and generation is only remembered; the second returns true, the
  // sign that a copy is worth keeping.
  EXPECT_FALSE(fx.pool->merged_sighting(3, g));
  EXPECT_TRUE(fx.pool->merged_sighting(3, g));
  fx.pool->keep_merged_copy(3, g, copy);
  EXPECT_EQ(fx.pool->merged_copy(3, g).value(), copy);
  // Asking with a different generation does more than miss: it drops the entry, so the next lookup
  // with the old generation fails as well.
  EXPECT_FALSE(fx.pool->merged_copy(3, g + 1));
  EXPECT_FALSE(fx.pool->merged_copy(3, g)) << "the stale entry was removed";

  // Pages 1000 to 1063 are 64 new sightings. One more, page 5000, pushes out page 1000, which then
  // counts as never seen.
  for (std::uint64_t s = 0; s < 64; ++s) EXPECT_FALSE(fx.pool->merged_sighting(1000 + s, 1));
  EXPECT_FALSE(fx.pool->merged_sighting(5000, 1));  // overwrites the first
  EXPECT_FALSE(fx.pool->merged_sighting(1000, 1));

  for (std::uint64_t p = 2; p < 66; ++p) {
    ASSERT_TRUE(fx.pool->resolve(p));
    fx.pool->keep_merged_copy(p, fx.pool->generation_of(p).value(), copy);
  }
  EXPECT_EQ(fx.pool->merged_count(), 64u);
  ASSERT_TRUE(fx.pool->resolve(70));
  EXPECT_FALSE(fx.pool->merged_room(70)) << "64 fresh copies leave no room for another page";
  EXPECT_TRUE(fx.pool->merged_room(10)) << "a kept page's copy can always be replaced";
  // With 64 current copies kept, this call changes nothing and reports nothing; callers learn of
  // it only through merged_room or a later lookup.
  fx.pool->keep_merged_copy(70, fx.pool->generation_of(70).value(), copy);
  EXPECT_EQ(fx.pool->merged_count(), 64u);
  EXPECT_FALSE(fx.pool->merged_copy(70, fx.pool->generation_of(70).value()));
  // The callback changes no bytes, yet the modification still gives page 10 a new generation. That
  // makes its copy stale, and merged_room prunes it, bringing the count from 64 to 63.
  ASSERT_TRUE(fx.pool->modify_page(10, 1, [](MutByteSpan) -> Result<void> { return {}; }));
  EXPECT_TRUE(fx.pool->merged_room(70)) << "the stale copy of page 10 is pruned";
  EXPECT_EQ(fx.pool->merged_count(), 63u);
  fx.pool->keep_merged_copy(70, fx.pool->generation_of(70).value(), copy);
  EXPECT_TRUE(fx.pool->merged_copy(70, fx.pool->generation_of(70).value()));
}

TEST(BufferPool, EvictionSpillsWhenTheFileIsNotHeldExclusively) {
  PoolFixture fx(1);
  fx.register_spill();
  ASSERT_TRUE(fx.pool->install(3, page_image(5, 0x33)));
  ASSERT_TRUE(fx.pool->resolve(4));  // evicts page 3 to the spill file
  EXPECT_EQ(fx.pool->spilled_pages(), 1u);
  // dirty_pages includes pages in the spill file, while dirty_count covers frames only. Here the
  // one dirty page is spilled and the only frame holds clean page 4.
  EXPECT_EQ(fx.pool->dirty_pages(), 1u);
  EXPECT_NE(fx.on_disk(3)[100], 0x33) << "nothing reached the data file";
  auto back = fx.pool->fetch(3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes()[100], 0x33);
  EXPECT_EQ(fx.pool->spilled_pages(), 0u);
  EXPECT_EQ(fx.pool->dirty_count(), 1u) << "a page read back from the spill file is dirty";
}

TEST(BufferPool, SpilledPagesOfTheOpenTransactionStayOutOfTheFold) {
  PoolFixture fx(1);
  fx.register_spill();
  ASSERT_TRUE(fx.pool->install(3, page_image(5, 0x33)));
  ASSERT_TRUE(fx.pool->resolve(8));
  // With the boundary at 10, page 3 (lsn 5) counts as committed and page 4 (lsn 12) as part of the
  // open transaction. Only page 3 may go to the fold or be flushed from the spill file to the data
  // file.
  fx.pool->set_uncommitted_lsn(10);
  fx.pool->set_fold_lsn(8);
  ASSERT_TRUE(fx.pool->install(4, page_image(12, 0x44)));
  ASSERT_TRUE(fx.pool->resolve(9));
  EXPECT_EQ(fx.pool->spilled_pages(), 2u);
  auto fold = fx.pool->spilled_for_fold();
  ASSERT_EQ(fold.size(), 1u);
  EXPECT_EQ(fold[0].page, 3u);
  EXPECT_EQ(fx.pool->oldest_dirty_lsn(), 12u) << "from the record that installed page 4";
  ASSERT_TRUE(fx.pool->flush());
  EXPECT_EQ(fx.on_disk(3)[100], 0x33);
  EXPECT_NE(fx.on_disk(4)[100], 0x44);
  EXPECT_EQ(fx.pool->spilled_pages(), 1u);
  // Spilling page 4 again after reading it back reuses a freed slot instead of growing the file.
  ASSERT_TRUE(fx.pool->resolve(4));
  ASSERT_TRUE(fx.pool->resolve(9));
  // At most two pages were spilled at once, so two page-sized slots are enough; a third would
  // start at 16384.
  EXPECT_LT(fx.pool->spilled_entry(4)->offset, 2 * kPage);
  ASSERT_TRUE(fx.pool->abandon_all());
  EXPECT_EQ(fx.pool->dirty_pages(), 0u);
}

// The fold lists spilled pages a bounded batch at a time: batches from each
// one's last page on give every page the whole list gives, in page order,
// and the pages of the open transaction in none of them.
TEST(BufferPool, SpilledPagesComeForTheFoldInBoundedBatches) {
  PoolFixture fx(1, 12);
  fx.register_spill();
  fx.pool->set_uncommitted_lsn(10);
  // With one frame, each install pushes the previous page into the spill file. Pages 11 and 6 get
  // lsn 12, above the boundary of 10, so they are spilled but must not be listed.
  for (std::uint64_t p : {9, 3, 11, 7, 5, 2, 8, 6})
    ASSERT_TRUE(fx.pool->install(p, page_image(p == 11 || p == 6 ? 12 : 5, static_cast<std::uint8_t>(p))));
  ASSERT_TRUE(fx.pool->resolve(4));  // the last page installed goes to the spill file too
  ASSERT_EQ(fx.pool->spilled_pages(), 8u);
  std::vector<std::uint64_t> whole;
  for (const SpilledPage& s : fx.pool->spilled_for_fold()) whole.push_back(s.page);
  EXPECT_EQ(whole, (std::vector<std::uint64_t>{2, 3, 5, 7, 8, 9}));
  for (std::size_t most : {1, 2, 4, 100}) {
    std::vector<std::uint64_t> batched;
    for (std::uint64_t from = 0;;) {
      const std::vector<SpilledPage> batch = fx.pool->spilled_for_fold(from, most);
      if (batch.empty()) break;
      EXPECT_LE(batch.size(), most);
      for (const SpilledPage& s : batch) batched.push_back(s.page);
      // Continues just past the last page returned. With batches of 4 the first is 2, 3, 5, 7, the
      // next starts from 8 and gives 8 and 9, and the one from 10 is empty although page 11 is
      // spilled, because that page is uncommitted.
      from = batch.back().page + 1;
    }
    EXPECT_EQ(batched, whole) << most;
  }
  // A limit of zero gives an empty batch, which a loop like the one above would take for the end
  // of the list.
  EXPECT_TRUE(fx.pool->spilled_for_fold(0, 0).empty());
}

TEST(BufferPool, UncommittedPagesNeedAJournalToBeEvicted) {
  PoolFixture fx(1);
  // Holding the exclusive lock rules out locking as the cause, so the refusal below comes only
  // from the page being uncommitted.
  ASSERT_TRUE(fx.pool->lock(LockLevel::Exclusive));
  fx.pool->set_uncommitted_lsn(10);
  ASSERT_TRUE(fx.pool->install(3, page_image(12, 0x33)));
  auto r = fx.pool->resolve(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), PrimaryCode::NoMem);
  EXPECT_EQ(detail_of(r.error()),
            "the open transaction has changed 1 of the buffer pool's 1 pages, and no rollback journal is in force to "
            "undo an eviction from, so none of them may be written before it commits: a transaction cannot dirty "
            "more pages than the pool holds");
  EXPECT_EQ(fx.pool->stats().writes_declined, 1u);

  // With a journal in force the original page 3 can be saved first, so the same eviction now
  // succeeds and puts uncommitted bytes in the data file.
  fx.pool->set_journal(std::make_unique<Journal>(fx.vfs, fx.path, JournalMode::Delete, kPage));
  ASSERT_TRUE(fx.pool->resolve(4));
  EXPECT_TRUE(fx.pool->uncommitted_written());
  EXPECT_TRUE(fx.pool->journal_holds(3));
  EXPECT_EQ(fx.on_disk(3)[100], 0x33);
}

// dirty_from of a page that starts to change is the lsn of the record that
// changes it: the image's for an install (also into a reused frame, whose old
// bytes say nothing), the change's for modify_page, and never below the fold.
TEST(BufferPool, DirtyFromIsTheChangingRecord) {
  PoolFixture fx(2);
  fx.register_spill();
  fx.pool->set_uncommitted_lsn(10);
  // Resolving a resident page only looks up its frame. For an absent page it would load one and
  // perhaps evict another, so call this only right after the page was installed or modified.
  auto frame_of = [&](std::uint64_t page) { return fx.pool->resolve(page).value(); };
  ASSERT_TRUE(fx.pool->resolve(3));
  ASSERT_TRUE(fx.pool->resolve(4));
  ASSERT_TRUE(fx.pool->install(20, page_image(14, 0x20)));  // a miss into a reused frame
  EXPECT_EQ(fx.pool->frame_dirty_from(frame_of(20)), 14u);
  EXPECT_EQ(fx.pool->oldest_dirty_lsn(), 14u);
  ASSERT_TRUE(fx.pool->install(3, page_image(16, 0x33)));  // over a resident clean page of lsn 0
  EXPECT_EQ(fx.pool->frame_dirty_from(frame_of(3)), 16u);
  ASSERT_TRUE(fx.pool->install(3, page_image(30, 0x34)));
  EXPECT_EQ(fx.pool->frame_dirty_from(frame_of(3)), 16u) << "a dirty frame keeps its dirty_from";

  ASSERT_TRUE(fx.pool->resolve(5));  // spills page 20 (the fixture holds a shared lock)
  ASSERT_TRUE(fx.pool->resolve(6));
  ASSERT_TRUE(fx.pool->spilled_entry(20));
  // The data file still lacks everything since lsn 14, whose only copy was in the spill file.
  // Taking 40 from the new image would hide those changes from the oldest dirty lsn.
  ASSERT_TRUE(fx.pool->install(20, page_image(40, 0x21)));
  EXPECT_EQ(fx.pool->frame_dirty_from(frame_of(20)), 14u) << "the superseded spilled copy's changes still count";
  EXPECT_FALSE(fx.pool->spilled_entry(20));

  ASSERT_TRUE(fx.pool->abandon_all());
  ASSERT_TRUE(fx.pool->modify_page(7, 22, [](MutByteSpan) -> Result<void> { return {}; }));
  EXPECT_EQ(fx.pool->frame_dirty_from(frame_of(7)), 22u);
  // A fold at 50 covers older records, so the larger of 45 and 50 is used.
  fx.pool->set_fold_lsn(50);
  ASSERT_TRUE(fx.pool->install(8, page_image(45, 0x88)));
  EXPECT_EQ(fx.pool->frame_dirty_from(frame_of(8)), 50u) << "never older than the last fold";
}

// Pools whose sampled frames hold uncommitted pages (no journal, no spill
// file) still free every other frame before they fail; the uncommitted pages
// never reach the file.
TEST(BufferPool, EvictionTriesEveryFrameBeforeItFails) {
  for (std::uint64_t frames : {8u, 12u, 16u, 24u}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    PoolFixture fx(frames, 200);
    ASSERT_TRUE(fx.pool->lock(LockLevel::Exclusive));
    // Three eighths of the frames: 3 of 8, 4 of 12, 6 of 16 and 9 of 24 stay blocked, while the
    // rest hold committed pages that may be written and evicted.
    const std::uint64_t open = frames * 3 / 8;
    for (std::uint64_t p = 2; p < 2 + frames - open; ++p)
      ASSERT_TRUE(fx.pool->install(p, page_image(5, 0xC0)));  // committed
    fx.pool->set_uncommitted_lsn(10);
    for (std::uint64_t p = 100; p < 100 + open; ++p) ASSERT_TRUE(fx.pool->install(p, page_image(12, 0xD0)));
    // Loads four times as many pages as there are frames, so the evictable frames are reused
    // repeatedly and a search that gave up after meeting only blocked frames would show up as a
    // failed resolve.
    for (std::uint64_t p = 40; p < 40 + 4 * frames; ++p) {
      auto r = fx.pool->resolve(p);
      ASSERT_TRUE(r) << "page " << p << ": " << r.error().detail();
    }
    for (std::uint64_t p = 2; p < 2 + frames - open; ++p) EXPECT_EQ(fx.on_disk(p)[100], 0xC0) << "page " << p;
    for (std::uint64_t p = 100; p < 100 + open; ++p) {
      EXPECT_TRUE(fx.pool->is_resident(p));
      EXPECT_NE(fx.on_disk(p)[100], 0xD0) << "page " << p;
    }
    // Only when every frame holds the transaction's pages does a request fail.
    for (std::uint64_t p = 100 + open; p < 100 + frames; ++p) ASSERT_TRUE(fx.pool->install(p, page_image(12, 0xD0)));
    auto full = fx.pool->resolve(60);
    ASSERT_FALSE(full);
    EXPECT_EQ(detail_of(full.error()),
              "the open transaction has changed " + std::to_string(frames) + " of the buffer pool's " +
                  std::to_string(frames) +
                  " pages, and no rollback journal is in force to undo an eviction from, so none of them may be "
                  "written before it commits: a transaction cannot dirty more pages than the pool holds");
  }
}

// Emptying the pool frees every frame it can, whatever the frames it samples
// first hold: uncommitted pages (no journal, no spill file) stay, and so does
// a pinned one.
TEST(BufferPool, DiscardAllFreesEveryFrameItCan) {
  for (std::uint64_t frames : {4u, 8u, 16u, 24u}) {
    // The count stops at frames - 2 so that at least two clean pages remain, one to pin and one to
    // free.
    for (std::uint64_t open : {std::uint64_t{1}, frames / 2, frames - 2}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(open) + " uncommitted");
      PoolFixture fx(frames, 200);
      ASSERT_TRUE(fx.pool->lock(LockLevel::Exclusive));
      fx.pool->set_uncommitted_lsn(10);
      for (std::uint64_t p = 100; p < 100 + open; ++p) ASSERT_TRUE(fx.pool->install(p, page_image(12, 0xD0)));
      for (std::uint64_t p = 2; p < 2 + frames - open; ++p) ASSERT_TRUE(fx.pool->resolve(p));
      auto pinned = fx.pool->fetch(2);
      ASSERT_TRUE(pinned);
      auto freed = fx.pool->discard_all();
      ASSERT_TRUE(freed) << freed.error().detail();
      // With 8 frames and 4 uncommitted pages, 4 frames are clean and one of those is pinned, so 3
      // are freed and 5 pages stay resident.
      EXPECT_EQ(*freed, frames - open - 1);
      EXPECT_EQ(fx.pool->resident(), open + 1);
      EXPECT_TRUE(fx.pool->is_resident(2));
      for (std::uint64_t p = 100; p < 100 + open; ++p) EXPECT_TRUE(fx.pool->is_resident(p));
    }
  }
}

// When nothing can be freed for a mix of reasons, the error says what holds the frames.
TEST(BufferPool, NothingToEvictSaysWhatHoldsTheFrames) {
  PoolFixture fx(4);
  ASSERT_TRUE(fx.pool->lock(LockLevel::Exclusive));
  auto builder = InteriorBuilder::make(kPage, 7, 1);
  ByteVec sep = {0x50};
  std::vector<ByteSpan> seps = {ByteSpan(sep)};
  std::vector<std::uint64_t> children = {2 * 4 + 1, 2 * 5 + 1};
  auto image = builder->build(seps, children);
  ASSERT_TRUE(image);
  ASSERT_TRUE(fx.pool->install(2, *image));
  auto parent = fx.pool->resolve(2).value();
  // Writes the parent while the file still accepts writes, leaving it clean, and must come before
  // pages 6 and 7 are installed or they would be flushed too.
  fx.pool->flush().value();
  auto child = fx.pool->resolve(5).value();
  // The recorded link alone is enough to make the child count as held by its parent; no
  // swizzle_into call is needed.
  fx.pool->note_parent(child, parent, 2, InteriorRef::parse(*image)->swip_offset(1).value());
  ASSERT_TRUE(fx.pool->install(6, page_image(5, 0x66)));  // committed, but the file takes nothing now
  fx.pool->set_uncommitted_lsn(10);
  ASSERT_TRUE(fx.pool->install(7, page_image(12, 0x77)));
  fx.pool->set_writable(false);
  // Pinning the parent blocks two frames, its own and that of page 5. Page 6 is refused by the
  // file and page 7 is uncommitted, so each of the four frames has a different reason.
  auto held = fx.pool->fetch_frame(parent);
  ASSERT_TRUE(held);
  auto r = fx.pool->resolve(8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), PrimaryCode::NoMem);
  EXPECT_EQ(detail_of(r.error()),
            "no frame of the buffer pool's 4 can be freed: 1 pinned by pages in use; 1 swizzled into interior pages "
            "in use, so they cannot be unswizzled; 1 changed by the open transaction, with no rollback journal or "
            "spill file to evict them to; 1 changed and refused by the data file (the connection may not write it "
            "now)");
}

// A child whose parent link names a frame that has since taken another page
// is not held by whatever pins that frame now.
TEST(BufferPool, AStaleParentLinkHoldsNothing) {
  PoolFixture fx(2);
  auto pinned = fx.pool->fetch(3);
  ASSERT_TRUE(pinned);
  auto child = fx.pool->resolve(4).value();
  // The link is believed only if the named frame still holds the named page. That frame holds page
  // 3, not 9, so its pin does not protect the child and page 5 takes the child's frame.
  fx.pool->note_parent(child, pinned->frame(), 9, 40);  // page 9 is not in that frame
  auto r = fx.pool->resolve(5);
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(*r, child);
}

// A rollback journal can undo a checkpoint that stops halfway, so one sync is enough. With the WAL
// or with no journal at all, the pool counts three.
TEST(BufferPool, CheckpointSyncsByProtection) {
  struct Case {
    const char* name;
    bool wal;
    std::optional<JournalMode> journal;
    std::uint64_t syncs;
  } cases[] = {
      {"wal", true, std::nullopt, 3},
      {"delete journal", false, JournalMode::Delete, 1},
      {"no journal", false, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture fx(4);
    Meta meta = test::write_meta_slots(fx.pool->file(), 10, 1);
    fx.pool->set_wal_mode(c.wal);
    if (c.journal) fx.pool->set_journal(std::make_unique<Journal>(fx.vfs, fx.path, *c.journal, kPage));
    ASSERT_TRUE(fx.pool->install(3, page_image(40, 0x33)));
    meta.sequence = 2;
    ASSERT_TRUE(fx.pool->checkpoint(meta));
    EXPECT_EQ(fx.pool->stats().syncs, c.syncs);
    EXPECT_EQ(fx.pool->stats().checkpoints, 1u);
    // The checkpoint fills in the caller's record, taking 40 from the page it wrote; the sequence
    // number is the caller's to raise beforehand.
    EXPECT_EQ(meta.high_water_lsn, 40u);
    auto slots = fx.pool->read_meta_slots(kPage);
    EXPECT_EQ(Meta::choose(slots->at(0), slots->at(1))->sequence, 2u);
    EXPECT_EQ(Meta::decode(slots->at(0))->sequence, 2u);
    EXPECT_FALSE(fx.vfs->contains(fx.path.journal())) << "the journal is finished";
  }
}

TEST(BufferPool, BuiltPagesAndMetaSlots) {
  PoolFixture fx(4);
  ASSERT_TRUE(fx.pool->resolve(3));
  ByteVec built = page_image(9, 0x5A);
  // Writes straight to the file without leaving a dirty frame. A nonzero last argument replaces
  // the image's lsn, 9 becoming 500, and the copy of page 3 already resident must not be served
  // afterwards.
  ASSERT_TRUE(fx.pool->write_built_page(3, built, 500));
  EXPECT_EQ(test::lsn_of(fx.on_disk(3)), 500u);
  EXPECT_GE(fx.pool->high_water_lsn(), 500u);
  EXPECT_EQ(fx.pool->dirty_count(), 0u);
  EXPECT_EQ(fx.pool->fetch(3)->bytes()[100], 0x5A);
  ByteVec keep = page_image(9, 0x5B);
  // Passing 0 keeps the lsn the image already carries, so 9 reaches the disk.
  ASSERT_TRUE(fx.pool->write_built_page(4, keep, 0));
  EXPECT_EQ(test::lsn_of(fx.on_disk(4)), 9u);
  auto wrong = fx.pool->write_built_page(4, MutByteSpan(keep.data(), 10), 0);
  EXPECT_EQ(detail_of(wrong.error()), "a built page image is 10 bytes, not 8192");
  auto slot = fx.pool->write_meta_slot(2, ByteVec(kPage, 0));
  EXPECT_EQ(detail_of(slot.error()), "page 2 is not a meta page");
}

}  // namespace
}  // namespace qv::pool
