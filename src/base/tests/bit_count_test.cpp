/*
 * Checks bits::count_ones, on a 64-bit word and on a run of bytes, against a loop that shifts out
 * one bit at a time. The random inputs come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/bit_count.h"

namespace qv {
namespace {

int ones_one_by_one(std::uint64_t w) {
  int n = 0;
  for (; w != 0; w >>= 1) n += static_cast<int>(w & 1);
  return n;
}

TEST(BitCount, WordsMatchACountBitByBit) {
  std::mt19937_64 gen(7);
  std::vector<std::uint64_t> words = {0, 1, 0x8000000000000000ull, ~0ull, 0x5555555555555555ull, 0xff00ff00ull};
  // ANDing two draws leaves about a quarter of the bits set.
  for (int i = 0; i < 1000; ++i) words.push_back(gen() & gen());
  for (std::uint64_t w : words) EXPECT_EQ(bits::count_ones(w), ones_one_by_one(w)) << w;
}

TEST(BitCount, ByteRunsOfEveryLengthAndStart) {
  std::mt19937_64 gen(11);
  std::vector<std::uint8_t> bytes(80);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(gen());
  // Starts 0 to 8 pass through each offset within an eight-byte word and back to the first.
  for (std::size_t start = 0; start < 9; ++start)
    for (std::size_t length = 0; start + length <= bytes.size(); ++length) {
      std::uint64_t expected = 0;
      for (std::size_t i = start; i < start + length; ++i) expected += static_cast<std::uint64_t>(ones_one_by_one(bytes[i]));
      EXPECT_EQ(bits::count_ones(std::span<const std::uint8_t>(bytes.data() + start, length)), expected)
          << start << " " << length;
    }
}

}  // namespace
}  // namespace qv
