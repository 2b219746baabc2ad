/*
 * Exercises the size-class allocator from its pure classification arithmetic up to the memory
 * resource that containers use. The parameterised tests put each strategy through the same
 * contract of alignment, recycling, zeroing and resizing, while the later ones pin down where a
 * single strategy keeps its idle blocks. Lists can belong to a thread or pass on when it ends, so
 * most cases run on a thread of their own and the order of allocations and releases inside them is
 * part of what is checked. A block is handed back with the size and alignment it was last given,
 * or with a size of the same class.
 */
#include "alloc/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc/resource.h"

namespace qv::alloc {
namespace {

bool aligned(const void* p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; }

// Runs `body` on a new thread, so per-thread lists start empty.
template <class F>
void on_fresh_thread(F body) {
  // Joining here lets bodies capture the caller's locals by reference, and means the thread's own
  // lists have been torn down before the caller goes on.
  std::thread(body).join();
}

TEST(SizeClass, ClassifiesBySizeAndAlignment) {
  struct Case {
    std::size_t size, align;
    ClassKind kind;
    std::size_t index, block, cap;
  };
  // The rows sit on both sides of each boundary. For 80 bytes the cap is 65536 / 80 = 819, below
  // the 1024 ceiling; for 32769, bit_width(32768) is 16, so the index is 16 - 1 - 12 = 3. The last
  // row is direct because of its alignment, not its size.
  const Case cases[] = {
      {1, 1, ClassKind::Small, 1, 16, 1024},       {16, 16, ClassKind::Small, 1, 16, 1024},
      {17, 8, ClassKind::Small, 2, 32, 1024},      {64, 8, ClassKind::Small, 4, 64, 1024},
      {80, 8, ClassKind::Small, 5, 80, 819},       {96, 16, ClassKind::Small, 6, 96, 682},
      {4096, 16, ClassKind::Small, 256, 4096, 16}, {4097, 8, ClassKind::Big, 0, 8192, 64},
      {8192, 8, ClassKind::Big, 0, 8192, 64},      {8193, 8, ClassKind::Big, 1, 16384, 32},
      {32769, 1, ClassKind::Big, 3, 65536, 8},     {65536, 16, ClassKind::Big, 3, 65536, 8},
      {65537, 8, ClassKind::Direct, 0, 0, 0},      {0, 8, ClassKind::Direct, 0, 0, 0},
      {24, 32, ClassKind::Direct, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const SizeClass got = classify(c.size, c.align);
    EXPECT_EQ(got.kind, c.kind) << c.size << "/" << c.align;
    EXPECT_EQ(got.index, c.index) << c.size;
    EXPECT_EQ(got.block_size, c.block) << c.size;
    EXPECT_EQ(got.cap, c.cap) << c.size;
  }
  EXPECT_FALSE(valid_layout(8, 3));
  EXPECT_FALSE(valid_layout(8, 0));
  // Rounding up to 16 may add 15 bytes, so the largest valid size there is PTRDIFF_MAX - 15; with
  // alignment 1 nothing is added and PTRDIFF_MAX itself passes.
  EXPECT_FALSE(valid_layout(PTRDIFF_MAX, 16));
  EXPECT_TRUE(valid_layout(PTRDIFF_MAX, 1));
}

class EveryStrategy : public ::testing::TestWithParam<Strategy> {};

TEST_P(EveryStrategy, ServesEveryKindOfRequestWithItsAlignment) {
  on_fresh_thread([] {
    SizeClassAllocator a(GetParam());
    struct Req {
      std::size_t size, align;
    };
    const Req reqs[] = {{1, 1}, {24, 8}, {100, 16}, {4096, 16}, {4097, 8}, {65536, 16},
                        {65537, 8}, {0, 8}, {24, 32}, {100, 4096}, {5000, 64}};
    for (const Req& r : reqs) {
      void* p = a.allocate(r.size, r.align);
      ASSERT_NE(p, nullptr) << r.size;
      // Expects more than was asked for where the size allows it: {24, 8} must come back on a
      // 16-byte boundary, while {1, 1} may lie anywhere and {24, 32} needs its full 32.
      EXPECT_TRUE(aligned(p, std::max<std::size_t>(r.align, r.size >= 16 && r.align <= 16 ? 16 : 1))) << r.size;
      std::memset(p, 0xcd, r.size);
      a.release(p, r.size, r.align);
    }
    EXPECT_EQ(a.allocate(8, 3), nullptr);
    EXPECT_EQ(a.allocate(8, 0), nullptr);
    // Releasing null must do nothing, whatever layout comes with it.
    a.release(nullptr, 8, 8);
  });
}

TEST_P(EveryStrategy, RecyclesReleasedBlocksNewestFirst) {
  on_fresh_thread([] {
    SizeClassAllocator a(GetParam());
    // Two small classes (48 and 4000 bytes) and two big ones (16384 and 65536), so both kinds of
    // list are tested for last-in, first-out order.
    for (std::size_t size : {40, 4000, 9000, 65536}) {
      void* p = a.allocate(size, 8);
      void* q = a.allocate(size, 8);
      a.release(p, size, 8);
      a.release(q, size, 8);
      // One byte less still rounds to the same class, as 39 and 40 both give class 3, so the block
      // can be taken and returned under either size.
      void* again = a.allocate(size - 1, 8);  // same class
      if (GetParam() != Strategy::System) {
        EXPECT_EQ(again, q) << size;
      }
      a.release(again, size - 1, 8);
      a.release(a.allocate(size, 8), size, 8);
    }
  });
}

TEST_P(EveryStrategy, AllocateZeroedClearsARecycledBlock) {
  on_fresh_thread([] {
    SizeClassAllocator a(GetParam());
    // One size for each path: small class 3, big class 0 and direct. Filling with 0xff first makes
    // a recycled block that was not cleared show up.
    for (std::size_t size : {48, 6000, 70000}) {
      void* dirty = a.allocate(size, 16);
      std::memset(dirty, 0xff, size);
      a.release(dirty, size, 16);
      auto* p = static_cast<unsigned char*>(a.allocate_zeroed(size, 16));
      ASSERT_NE(p, nullptr);
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << " at " << i;
      a.release(p, size, 16);
    }
    void* big_aligned = a.allocate_zeroed(100, 64);
    EXPECT_TRUE(aligned(big_aligned, 64));
    a.release(big_aligned, 100, 64);
  });
}

TEST_P(EveryStrategy, ResizeKeepsTheBlockWithinAClassAndCopiesAcross) {
  on_fresh_thread([] {
    SizeClassAllocator a(GetParam());
    const bool classes = GetParam() != Strategy::System;
    enum class Move { Stays, Moves, Either };  // Either: the system's realloc decides
    struct Case {
      std::size_t from, to, align;
      Move move;  // with size classes
    };
    // With classes, a block stays exactly when both sizes share one: 100 and 110 are both class 7
    // (112 bytes), but 120 is class 8. 4096 to 4097 crosses from small to big, and 200 to 70000
    // from small to direct.
    const Case cases[] = {
        {100, 110, 8, Move::Stays},    {100, 120, 8, Move::Moves},     {5000, 8000, 8, Move::Stays},
        {8000, 9000, 8, Move::Moves},  {4096, 4097, 16, Move::Moves},  {9000, 50, 8, Move::Moves},
        {200, 70000, 8, Move::Moves},  {70000, 10, 8, Move::Moves},    {70000, 90000, 8, Move::Either},
        {24, 100, 32, Move::Either},
    };
    for (const Case& c : cases) {
      auto* p = static_cast<unsigned char*>(a.allocate(c.from, c.align));
      ASSERT_NE(p, nullptr);
      // The factor 7 is odd, so the pattern repeats only every 256 bytes and a copy shifted by a
      // few bytes is noticed.
      for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7);
      auto* q = static_cast<unsigned char*>(a.resize(p, c.from, c.to, c.align));
      ASSERT_NE(q, nullptr) << c.from << "->" << c.to;
      if (classes && c.move != Move::Either) {
        EXPECT_EQ(q == p, c.move == Move::Stays) << c.from << "->" << c.to;
      }
      EXPECT_TRUE(aligned(q, c.align));
      // Only the bytes common to both sizes are kept; what lies beyond the old size after growing
      // is unspecified.
      for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
        ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << c.from << "->" << c.to << " at " << i;
      }
      // After a successful resize the block belongs to the new layout, so it is released with
      // c.to.
      a.release(q, c.to, c.align);
    }
    // An invalid layout fails and leaves the block with its owner.
    void* p = a.allocate(64, 8);
    EXPECT_EQ(a.resize(p, 64, 128, 3), nullptr);
    EXPECT_EQ(a.resize(p, 64, PTRDIFF_MAX, 16), nullptr);
    a.release(p, 64, 8);
  });
}

INSTANTIATE_TEST_SUITE_P(Strategies, EveryStrategy,
                         ::testing::Values(Strategy::Shared, Strategy::PerThread, Strategy::Carved, Strategy::System),
                         [](const auto& info) {
                           std::string name(strategy_name(info.param));
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so hyphens must go.
                           std::erase(name, '-');
                           return name;
                         });

TEST(SizeClassAllocator, CappedListsFreeBeyondTheirCap) {
  for (Strategy s : {Strategy::Shared, Strategy::PerThread}) {
    on_fresh_thread([s] {
      SizeClassAllocator a(s);
      std::vector<void*> blocks;
      // 64 bytes is class 4, where 65536 / 64 reaches the 1024 ceiling, so one block more than the
      // cap is released.
      for (int i = 0; i < 1025; ++i) blocks.push_back(a.allocate(64, 8));
      for (void* b : blocks) a.release(b, 64, 8);
      EXPECT_EQ(a.held_small(4), 1024u) << strategy_name(s);  // the 1025th went back to the system
      blocks.clear();
      for (int i = 0; i < 20; ++i) blocks.push_back(a.allocate(4096, 16));
      for (void* b : blocks) a.release(b, 4096, 16);
      // The cap is 65536 / 4096 = 16, so four of the twenty released blocks are not kept.
      EXPECT_EQ(a.held_small(256), 16u);
      blocks.clear();
      for (int i = 0; i < 10; ++i) blocks.push_back(a.allocate(65536, 16));
      for (void* b : blocks) a.release(b, 65536, 16);
      // Big class 3 keeps 64 >> 3 = 8 of the ten.
      EXPECT_EQ(a.held_big(3), 8u);  // big lists are shared in every class strategy
      void* again = a.allocate(64, 8);
      EXPECT_EQ(a.held_small(4), 1023u);
      a.release(again, 64, 8);
    });
  }
}

// The block is allocated on one thread and released on another; 200 bytes round up to 208, which
// is class 13.
TEST(SizeClassAllocator, PerThreadListsBelongToTheReleasingThread) {
  SizeClassAllocator a(Strategy::PerThread);
  void* block = nullptr;
  on_fresh_thread([&] { block = a.allocate(200, 8); });
  on_fresh_thread([&] {
    a.release(block, 200, 8);  // joins this thread's list
    EXPECT_EQ(a.held_small(13), 1u);
    EXPECT_EQ(a.allocate(200, 8), block);
    a.release(block, 200, 8);
  });  // and is freed when this thread ends
  EXPECT_EQ(a.held_small(13), 0u);
}

// How many blocks of `size` a fresh thread carves before its spans of that
// class reach kSpanBytes.
std::size_t blocks_before_a_whole_span(std::size_t size) {
  // For 2000 bytes the first four spans hold one block each, then 2, 4, 8 and 16, which makes 34.
  // The size must be a class's exact block size, a multiple of 16, or the division would not match
  // the carving.
  std::size_t blocks = 0;
  for (std::size_t k = 0; carved_span_bytes(size, k) < kSpanBytes; ++k) blocks += carved_span_bytes(size, k) / size;
  return blocks;
}

TEST(SizeClassAllocator, CarvedBlocksComeFromSpansAndOutliveTheirThread) {
  SizeClassAllocator a(Strategy::Carved);
  constexpr std::size_t kSize = 2000;  // class 125: 32 blocks a whole span, used by no other test
  std::uintptr_t span = 0;
  std::vector<void*> kept;
  on_fresh_thread([&] {
    // Uses up the smaller spans, so that the next block starts a span of kSpanBytes and the
    // addresses below can be predicted.
    for (std::size_t i = 0; i < blocks_before_a_whole_span(kSize); ++i) kept.push_back(a.allocate(kSize, 8));
    void* first = a.allocate(kSize, 8);
    void* second = a.allocate(kSize, 8);
    void* third = a.allocate(kSize, 8);
    span = reinterpret_cast<std::uintptr_t>(first);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second), span + kSize);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(third), span + 2 * kSize);
    a.release(second, kSize, 8);
    EXPECT_EQ(a.held_small(125), 1u);
    kept.push_back(first);
    kept.push_back(third);
  });
  // The ended thread's list and the untouched rest of its span serve another thread.
  on_fresh_thread([&] {
    // The span holds 65536 / 2000 = 32 blocks and two are still live, so exactly 30 remain: the
    // released second one and 29 never carved. A thirty-first would have to come from elsewhere.
    std::vector<void*> got;
    for (int i = 0; i < 30; ++i) got.push_back(a.allocate(kSize, 8));
    const std::set<void*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 30u);
    for (void* g : got) {
      const auto at = reinterpret_cast<std::uintptr_t>(g);
      EXPECT_TRUE(at >= span && at + kSize <= span + kSpanBytes);
      // Blocks still held from the first thread must not be handed out again.
      EXPECT_EQ(std::count(kept.begin(), kept.end(), g), 0);
    }
    for (void* g : got) a.release(g, kSize, 8);
  });
  for (void* k : kept) a.release(k, kSize, 8);
}

TEST(SizeClassAllocator, AnUntouchedRestPassesFromThreadToThreadInOrder) {
  SizeClassAllocator a(Strategy::Carved);
  constexpr std::size_t kSize = 3008;  // class 188: 21 blocks a whole span, used by no other test
  std::vector<void*> got;
  on_fresh_thread([&] {
    // The <= takes one block more than the smaller spans hold (22 for this class), so the last one
    // pushed is the first of a whole span.
    for (std::size_t i = 0; i <= blocks_before_a_whole_span(kSize); ++i) got.push_back(a.allocate(kSize, 8));
  });
  const auto span = reinterpret_cast<std::uintptr_t>(got.back());
  // Each later thread carves on where the last one stopped, from the same span.
  std::uintptr_t expected = span + kSize;
  // The threads run one after another, each joined before the next starts, so they can share got
  // and expected without a lock.
  for (int thread = 0; thread < 4; ++thread) {
    on_fresh_thread([&] {
      for (int i = 0; i < 5; ++i) {
        got.push_back(a.allocate(kSize, 8));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.back()), expected);
        expected += kSize;
      }
    });
  }
  // 21 blocks: 1 + 4 * 5 used the whole span; the next comes from a new one.
  on_fresh_thread([&] {
    got.push_back(a.allocate(kSize, 8));
    const auto next = reinterpret_cast<std::uintptr_t>(got.back());
    EXPECT_FALSE(next >= span && next < span + kSpanBytes);
    for (void* g : got) a.release(g, kSize, 8);
  });
}

// A thread that takes a block or two of many classes (as a program's start
// does) finds them on few pages, not on a page a class.
TEST(SizeClassAllocator, AThreadsFirstBlocksOfManyClassesShareFewPages) {
  SizeClassAllocator a(Strategy::Carved);
  constexpr std::size_t kClasses = 64;  // 16 to 1024 bytes
  on_fresh_thread([&] {
    std::vector<std::pair<void*, std::size_t>> got;
    std::set<std::uintptr_t> pages;
    for (std::size_t c = 1; c <= kClasses; ++c) {
      void* block = a.allocate(c * kSmallStep, 8);
      ASSERT_NE(block, nullptr);
      got.emplace_back(block, c * kSmallStep);
      pages.insert(reinterpret_cast<std::uintptr_t>(block) / 4096);
    }
    // The first spans of these classes add up to 35200 bytes, less than nine pages' worth; the
    // limit of 32 leaves room for how they are placed.
    EXPECT_LT(pages.size(), kClasses / 2);
    for (auto [block, size] : got) a.release(block, size, 8);
  });
}

TEST(SizeClassAllocator, SharedListsSurviveContention) {
  SizeClassAllocator a(Strategy::Shared);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, t] {
      std::vector<std::pair<unsigned char*, std::size_t>> live;
      for (int i = 0; i < 10000; ++i) {
        // Sizes run from 16 to 10015, which mixes small classes with the first two big ones.
        const std::size_t size = 16 + static_cast<std::size_t>((i * 37 + t) % 10000);
        auto* p = static_cast<unsigned char*>(a.allocate(size, 8));
        // Each thread writes its own value, so a block handed to two threads at once fails the
        // check before its release.
        std::memset(p, t + 1, size);
        live.emplace_back(p, size);
        if (live.size() > 50) {
          auto [q, n] = live[static_cast<std::size_t>(i) % live.size()];
          const bool intact = std::all_of(q, q + n, [t](unsigned char b) { return b == t + 1; });
          ASSERT_TRUE(intact) << "block of " << n << " bytes overwritten";
          a.release(q, n, 8);
          // The last entry fills the gap before pop_back, while live.size() still gives the same
          // index as above.
          live[static_cast<std::size_t>(i) % live.size()] = live.back();
          live.pop_back();
        }
      }
      for (auto [q, n] : live) a.release(q, n, 8);
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, when no thread is changing the lists.
  for (std::size_t c = 1; c <= kSmallClasses; ++c) EXPECT_LE(a.held_small(c), small_cap(c));
}

TEST(ClassResource, ServesStandardContainers) {
  for (Strategy s : {Strategy::Shared, Strategy::PerThread, Strategy::Carved, Strategy::System}) {
    std::pmr::memory_resource* r = memory_resource(s);
    EXPECT_EQ(&static_cast<ClassResource*>(r)->allocator(), &process_allocator(s));
    std::pmr::vector<std::pmr::string> texts(r);
    for (int i = 0; i < 1000; ++i) texts.emplace_back(static_cast<std::size_t>(i * 13 % 5000), 'k');
    EXPECT_EQ(texts[999].size(), 999u * 13 % 5000);
    // Both zero-byte blocks are live together, so they must have different addresses.
    void* a = r->allocate(0, 1);
    void* b = r->allocate(0, 1);
    EXPECT_NE(a, b);
    r->deallocate(a, 0, 1);
    r->deallocate(b, 0, 1);
    // A memory resource reports failure by throwing, so the null that the allocator returns for an
    // invalid layout must become bad_alloc here.
    EXPECT_THROW((void)r->allocate(SIZE_MAX / 2, 16), std::bad_alloc);
    EXPECT_TRUE(r->is_equal(*memory_resource(s)));
    EXPECT_FALSE(r->is_equal(*std::pmr::new_delete_resource()));
  }
  // Equal resources may free each other's blocks, so those of different strategies must compare
  // unequal.
  EXPECT_FALSE(memory_resource(Strategy::Shared)->is_equal(*memory_resource(Strategy::Carved)));
#if defined(QV_ALLOC_SYSTEM_ONLY)
  EXPECT_EQ(default_strategy(), Strategy::System);
#else
  EXPECT_EQ(default_strategy(), Strategy::Shared);
#endif
  EXPECT_EQ(default_resource(), memory_resource(default_strategy()));
}

}  // namespace
}  // namespace qv::alloc
