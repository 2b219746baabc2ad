#include "pool/frame_slabs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace qv::pool {
namespace {

// The frames of one slab are back-to-back pages, so a frame costs exactly
// one page; a new slab starts only past the last frame of the one before,
// and a page larger than a slab's aim gets a slab of its own.
TEST(FrameSlabs, FramesArePagesCarvedBackToBack) {
  struct Case {
    std::uint64_t page_size;
    std::uint64_t per_slab;
  };
  for (const Case c : {Case{512, 512}, Case{8192, 32}, Case{65536, 4}, Case{1 << 20, 1}}) {
    FrameSlabs slabs(c.page_size);
    ASSERT_EQ(slabs.frames_per_slab(), c.per_slab) << c.page_size;
    const std::uint32_t frames = static_cast<std::uint32_t>(2 * c.per_slab + 1);
    std::uint8_t* first = nullptr;
    for (std::uint32_t f = 0; f < frames; ++f) {
      auto bytes = slabs.take(f);
      ASSERT_TRUE(bytes) << f;
      ASSERT_EQ(bytes->size(), c.page_size);
      if (f % c.per_slab == 0) first = bytes->data();
      EXPECT_EQ(bytes->data(), first + (f % c.per_slab) * c.page_size) << f;
    }
    EXPECT_EQ(slabs.slabs_made(), 3u);
    EXPECT_EQ(slabs.bytes_held(), 3 * c.per_slab * c.page_size);
  }
}

// A frame taken again (as for a page reloaded into it) comes back zeroed,
// and taking it touches none of its neighbours.
TEST(FrameSlabs, ATakenFrameIsZeroedAndLeavesItsNeighbours) {
  FrameSlabs slabs(8192);
  auto a = slabs.take(4);
  auto b = slabs.take(5);
  ASSERT_TRUE(a && b);
  std::fill(a->begin(), a->end(), std::uint8_t{0xAB});
  std::fill(b->begin(), b->end(), std::uint8_t{0xCD});
  auto again = slabs.take(4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), a->data());
  EXPECT_TRUE(std::all_of(again->begin(), again->end(), [](std::uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(b->begin(), b->end(), [](std::uint8_t v) { return v == 0xCD; }));
  EXPECT_EQ(slabs.slabs_made(), 1u);

  // Taken to be overwritten (a page read in whole): the same bytes, as they are.
  std::fill(a->begin(), a->end(), std::uint8_t{0xEF});
  auto overwritten = slabs.take_to_overwrite(4);
  ASSERT_TRUE(overwritten);
  EXPECT_EQ(overwritten->data(), a->data());
  EXPECT_EQ(overwritten->size(), 8192u);
  EXPECT_TRUE(std::all_of(overwritten->begin(), overwritten->end(), [](std::uint8_t v) { return v == 0xEF; }));
  auto fresh = slabs.take_to_overwrite(40);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 8192u);
  EXPECT_EQ(slabs.slabs_made(), 2u);
}

// Every frame starts on a multiple of its size or of 4 KiB, where the
// system's copy of a page read from the file runs at full speed.
TEST(FrameSlabs, FramesStartOnTheirOwnSizeOrFourKiB) {
  for (const std::uint64_t page_size : {std::uint64_t{512}, std::uint64_t{8192}, std::uint64_t{65536}}) {
    FrameSlabs slabs(page_size);
    const std::uint64_t alignment = std::min<std::uint64_t>(page_size, 4096);
    for (std::uint32_t f = 0; f < 2 * slabs.frames_per_slab() + 1; ++f) {
      auto bytes = slabs.take_to_overwrite(f);
      ASSERT_TRUE(bytes) << page_size << " frame " << f;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes->data()) % alignment, 0u) << page_size << " frame " << f;
    }
  }
}

}  // namespace
}  // namespace qv::pool
