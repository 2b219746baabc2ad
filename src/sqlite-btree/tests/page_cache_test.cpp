/*
 * Exercises the pin and eviction rules of a page cache whose frames are keyed by page number and
 * tag. A PagePin keeps its frame readable even after the cache has replaced or discarded it, so
 * several tests hold a pin across a change and read the old image through it. Small budgets of
 * zero, one or two 1024-byte images let the eviction counters be worked out by hand. The last test
 * makes the same calls from eight threads and checks the counters once they have joined.
 */
#include "sqlite-btree/page_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "sqlite-btree/page_edit.h"

namespace qv::sqlite {
namespace {

ByteVec image(std::uint8_t fill, std::size_t size = 1024) { return ByteVec(size, fill); }

// A sweep with false reports the state and leaves the reference bit alone, while a sweep with true
// spends it. After the release the bit is still set, so the first true clears it and spares the
// frame, and the second allows eviction. A touch sets the bit again and earns one more round.
TEST(PinState, ClockRule) {
  PinState s;
  s.acquire();
  EXPECT_EQ(s.sweep(true), SweepOutcome::Pinned);
  EXPECT_EQ(s.sweep(false), SweepOutcome::Pinned);
  s.release();
  EXPECT_EQ(s.sweep(false), SweepOutcome::Unpinned);
  EXPECT_TRUE(s.referenced());
  EXPECT_EQ(s.sweep(true), SweepOutcome::Spared);
  EXPECT_FALSE(s.referenced());
  EXPECT_EQ(s.sweep(true), SweepOutcome::Evictable);
  s.touch();
  EXPECT_EQ(s.sweep(true), SweepOutcome::Spared);
}

TEST(PageCache, PinsFollowTheirHandles) {
  PageCache cache(1 << 20);
  PagePin a = cache.insert(3, 0, image(1));
  EXPECT_EQ(a.frame().pin_count(), 1u);
  {
    PagePin b = a;
    EXPECT_EQ(a.frame().pin_count(), 2u);
  }
  EXPECT_EQ(a.frame().pin_count(), 1u);
  EXPECT_EQ(cache.pinned_frames(), 1u);
  a.reset();
  EXPECT_EQ(cache.pinned_frames(), 0u);
}

TEST(PageCache, InsertKeepsTheFirstFramePublishReplaces) {
  PageCache cache(1 << 20);
  PagePin first = cache.insert(3, 7, image(1));
  // The key is already cached, so the image of 2s is dropped and both pins share one frame.
  PagePin second = cache.insert(3, 7, image(2));
  EXPECT_EQ(&first.frame(), &second.frame());
  EXPECT_EQ(second.bytes()[0], 1);
  EXPECT_EQ(cache.counters().frames, 1u);
  const std::uint64_t v = first.version();
  PagePin newer = cache.publish(3, 7, image(9), FrameState::Dirty);
  EXPECT_GT(newer.version(), v);
  EXPECT_EQ(*cache.version_of(3, 7), newer.version());
  EXPECT_EQ(first.bytes()[0], 1);  // the old frame still reads its image
  EXPECT_EQ(cache.get(3, 7)->bytes()[0], 9);
  EXPECT_FALSE(cache.get(3, 8));  // another tag sees nothing
  // The counters cover the frame now in the cache. The replaced one, still held by first and
  // second, no longer counts.
  EXPECT_EQ(cache.counters().frames, 1u);
  EXPECT_EQ(cache.counters().bytes, 1024u);
}

TEST(PageCache, EvictionSkipsPinnedAndDirtyAndGivesASecondChance) {
  PageCache zero(0);
  EXPECT_EQ(zero.capacity(), 1u);
  // The image is larger than the one-byte budget, yet the insert succeeds. Its temporary pin dies
  // at the end of the statement, which leaves page 1 open to eviction by the next insert.
  zero.insert(1, 0, image(1));
  EXPECT_EQ(zero.counters().frames, 1u);  // pinned while the insert ran
  zero.insert(2, 0, image(2));
  EXPECT_EQ(zero.counters().frames, 1u);  // the unpinned one went

  PageCache cache(2048);
  std::vector<PagePin> pins;
  pins.push_back(cache.insert(1, 0, image(1)));
  pins.push_back(cache.publish(2, 0, image(2), FrameState::Dirty));
  // Drops the pin on page 2, so its Dirty state alone must keep it from eviction.
  pins.pop_back();
  const std::uint64_t before = cache.counters().over_budget;
  cache.insert(3, 0, image(3)).reset();  // 3 frames over a budget of 2
  // Page 1 is pinned, page 2 dirty: only page 3 itself may go.
  EXPECT_TRUE(cache.get(1, 0));
  EXPECT_TRUE(cache.get(2, 0));
  pins.clear();
  PagePin four = cache.insert(4, 0, image(4));
  const auto c = cache.counters();
  // Page 4 is pinned and page 2 is still dirty, so the bound leaves room for one frame above the
  // budget.
  EXPECT_LE(c.bytes, 2048u + 1024u);
  EXPECT_GE(c.over_budget, before);

  // All frames pinned: each insert exceeds the budget and counts it.
  PageCache full(1024);
  std::vector<PagePin> held;
  held.push_back(full.insert(1, 0, image(1)));
  // The first insert fills the 1024 bytes exactly, so the count is taken here as the base for the
  // two that go over.
  const std::uint64_t o = full.counters().over_budget;
  held.push_back(full.insert(2, 0, image(2)));
  held.push_back(full.publish(3, 0, image(3), FrameState::Clean));
  EXPECT_EQ(full.counters().over_budget, o + 2);
  EXPECT_EQ(full.counters().frames, 3u);
}

TEST(PageCache, SecondChance) {
  PageCache cache(2048);
  cache.insert(1, 0, image(1)).reset();
  cache.insert(2, 0, image(2)).reset();
  // Both frames were referenced when pinned; the first sweep spares them and
  // the second takes one.
  cache.insert(3, 0, image(3)).reset();
  EXPECT_EQ(cache.counters().frames, 2u);
  EXPECT_EQ(cache.counters().evictions, 1u);
}

TEST(PageCache, DiscardAndRelease) {
  PageCache cache(1 << 20);
  PagePin pinned = cache.insert(5, 1, image(5));
  cache.publish(6, 1, image(6), FrameState::Dirty).reset();
  cache.insert(7, 1, image(7)).reset();
  cache.insert(7, 2, image(7)).reset();
  // The tag comes first here, unlike in insert. Pages above 0 under tag 1 go even when pinned or
  // dirty, and tag 2 is left alone.
  cache.discard_above(1, 0);
  EXPECT_FALSE(cache.get(5, 1));
  EXPECT_FALSE(cache.get(6, 1));
  EXPECT_TRUE(cache.get(7, 2));
  EXPECT_EQ(pinned.bytes()[0], 5);  // a discarded frame lives on for its pin

  cache.insert(1, 3, image(1)).reset();
  cache.publish(2, 3, image(2), FrameState::Dirty).reset();
  PagePin keep = cache.insert(3, 3, image(3));
  // Page 1 is clean and unpinned, so it goes. Page 2 is dirty and page 3 is held by keep, so both
  // stay.
  cache.release_unpinned();
  EXPECT_FALSE(cache.get(1, 3));
  EXPECT_TRUE(cache.get(2, 3));
  EXPECT_TRUE(cache.get(3, 3));
  cache.mark_clean(2, 3);
  EXPECT_EQ(cache.get(2, 3)->frame().state(), FrameState::Clean);

  PageCache counting(1 << 20);
  // A miss is reported by the caller. The insert that follows adds none, and the get of the cached
  // page adds the one hit.
  counting.count_miss();
  counting.insert(1, 0, image(1)).reset();
  (void)counting.get(1, 0);
  EXPECT_EQ(counting.counters().misses, 1u);
  EXPECT_EQ(counting.counters().hits, 1u);
}

TEST(PageCache, LayoutsParseOnceAndRefuseNonTreePages) {
  PageCache cache(1 << 20);
  ByteVec page(1024, 0);
  ASSERT_TRUE(edit::initialize_btree_page(page, 0, btree::PageKind::LeafTable, 1024));
  PagePin pin = cache.insert(2, 0, page);
  auto first = pin.layout(1024);
  ASSERT_TRUE(first);
  EXPECT_EQ(*pin.layout(1024), *first);
  // The cache accepts any image. A first byte of zero is no B-tree page type, so the refusal comes
  // when a layout is asked for.
  PagePin trunk = cache.publish(3, 0, image(0), FrameState::Dirty);
  auto bad = trunk.layout(1024);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), PrimaryCode::Corrupt);
}

// Many threads read, publish and discard over a small budget; every pin reads
// the image it was handed, and the counters add up at the end.
TEST(PageCache, ThreadedUse) {
  auto cache = PageCache::make(64 * 1024);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        // Pages run from 1 to 200, so the fill byte equals the page number without wrapping, and a
        // replacement by another thread holds the same bytes. 200 images of 512 bytes make 102400,
        // above the budget of 65536, so frames must be evicted along the way.
        const std::uint32_t page = rng() % 200 + 1;
        const auto fill = static_cast<std::uint8_t>(page);
        switch (rng() % 8) {
          case 0: cache->publish(page, 0, ByteVec(512, fill), FrameState::Clean).reset(); break;
          case 1: cache->discard(page, 0); break;
          case 2: cache->mark_clean(page, 0); break;
          default: {
            auto pin = cache->get(page, 0);
            // Another thread may have inserted the page since the get. Insert then returns that
            // thread's frame, which has the same fill.
            if (!pin) pin = cache->insert(page, 0, ByteVec(512, fill));
            if (pin->bytes()[0] != fill || pin->bytes()[511] != fill) wrong = true;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  const auto c = cache->counters();
  // The pins ended with their loop passes, so the cache must be back within budget: at most 128
  // frames of 512 bytes.
  EXPECT_EQ(c.bytes, c.frames * 512);
  EXPECT_LE(c.bytes, 64u * 1024);
  EXPECT_EQ(cache->pinned_frames(), 0u);
}

}  // namespace
}  // namespace qv::sqlite
