/*
 * Checks a seeded random generator against fixed outputs, against itself and against a ratio.
 * Fixed seeds make each run repeat exactly, and state() shows how many outputs a call used up, not
 * just what it returned.
 */
#include "base/rng.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

constexpr std::array<std::uint64_t, 4> kSeed = {1, 2, 3, 4};

TEST(Rng, Xoshiro256StarStarSequence) {
  Rng rng(kSeed);
  const std::uint64_t expected[] = {11520, 0, 1509978240, 1215971899390074240ull, 1216172134540287360ull};
  for (std::uint64_t e : expected) EXPECT_EQ(rng.next_u64(), e);
}

TEST(Rng, FillWritesLittleEndianOutputsAndCutsTheLast) {
  for (std::size_t n : {0, 1, 7, 8, 9, 24, 31}) {
    Rng reference(kSeed);
    std::vector<std::uint8_t> expected;
    while (expected.size() < n) {
      std::uint64_t word = reference.next_u64();
      // Takes each word apart from its low byte up. For n = 9 two words give 16 bytes, which the
      // resize cuts to 9.
      for (int i = 0; i < 8; ++i, word >>= 8) expected.push_back(static_cast<std::uint8_t>(word));
    }
    expected.resize(n);
    Rng rng(kSeed);
    std::vector<std::uint8_t> out(n, 0xAA);
    rng.fill(out);
    EXPECT_EQ(out, expected) << n;
    EXPECT_EQ(rng.state(), reference.state()) << n;  // one output per started 8 bytes
  }
  Rng rng(kSeed);
  rng.fill({});
  EXPECT_EQ(rng.state(), kSeed);
}

TEST(Rng, ChanceBounds) {
  Rng rng(kSeed);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(rng.chance(7, 7));
    EXPECT_TRUE(rng.chance(UINT64_MAX, UINT64_MAX));
    EXPECT_FALSE(rng.chance(0, 7));
    EXPECT_TRUE(rng.chance(8, 7));
  }
  const auto before = rng.state();
  // A zero denominator gives false and draws nothing, so the state stays as it was.
  EXPECT_FALSE(rng.chance(5, 0));
  EXPECT_EQ(rng.state(), before);
  // Output 11520 times 2^63 has high word 5760: below 5761, not below 5760.
  EXPECT_TRUE(Rng(kSeed).chance(5761, 1ull << 63));
  EXPECT_FALSE(Rng(kSeed).chance(5760, 1ull << 63));
}

TEST(Rng, ChanceFollowsTheRatio) {
  Rng rng({0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 42});
  int hits = 0;
  for (int i = 0; i < 100000; ++i) hits += rng.chance(1, 4);
  // The standard deviation is about 137 hits, so 1000 leaves a margin of some seven deviations.
  EXPECT_NEAR(hits, 25000, 1000);
}

}  // namespace
}  // namespace qv
