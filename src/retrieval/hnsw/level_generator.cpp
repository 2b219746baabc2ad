/*
 * Turns a seed into a repeatable stream of node levels: the seed fixes the cipher key, each refill
 * yields sixteen words, and draws consume them in order, so the levels depend on the sequence of
 * calls as well as the seed.
 */
#include "retrieval/hnsw/level_generator.h"

#include <bit>
#include <cmath>

#include "base/bytes.h"
#include "base/crypt/chacha.h"

namespace qv::retrieval::hnsw {

namespace {
constexpr unsigned kRounds = 12;
constexpr std::uint32_t kMaxLevel = 255;
}  // namespace

LevelGenerator::LevelGenerator(std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < 8; ++i) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    bytes::store_le(key_.data() + 4 * i, 4, std::rotr(xorshifted, rot));
  }
}

void LevelGenerator::refill() {
  const std::array<std::uint8_t, 12> nonce{};
  const auto block = crypt::chacha::block(key_, counter_++, nonce, kRounds);
  for (std::size_t i = 0; i < 16; ++i) words_[i] = static_cast<std::uint32_t>(bytes::load_le(block.data() + 4 * i, 4));
  next_ = 0;
}

std::uint32_t LevelGenerator::next_u32() {
  // next_ starts at 16, so the first draw makes the first block.
  if (next_ == 16) refill();
  return words_[next_++];
}

std::uint64_t LevelGenerator::next_u64() {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

std::uint32_t LevelGenerator::draw_level(double multiplier) {
  double r;
  do {
    const std::uint64_t u = next_u64();
    // The top 52 bits become the fraction of a double in [1, 2); the tiny addend keeps r above
    // zero, so its logarithm stays finite.
    r = std::bit_cast<double>((u >> 12) | 0x3FF0000000000000ULL) - 1.0 + 0x1p-1022;
  } while (r >= 1.0);
  // With multiplier 0.36, r = 0.5 gives 0.25, level 0, and r = 0.05 gives 1.08, level 1.
  const double level = std::floor(-std::log(r) * multiplier);
  // Written as a negation so that NaN also gives 0.
  if (!(level > 0)) return 0;
  if (level >= kMaxLevel) return kMaxLevel;
  return static_cast<std::uint32_t>(level);
}

}  // namespace qv::retrieval::hnsw
