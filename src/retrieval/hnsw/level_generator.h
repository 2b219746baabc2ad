#pragma once
// The seeded source of node levels: ChaCha with 12 rounds, its key drawn from
// a 64-bit seed by the PCG32 step, nonce zero, block counter from zero.

#include <array>
#include <cstdint>

namespace qv::retrieval::hnsw {

class LevelGenerator {
 public:
  explicit LevelGenerator(std::uint64_t seed);

  std::uint32_t next_u32();
  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64();
  // A level: floor(-ln(r) * multiplier) for r uniform in (0, 1], saturating,
  // at most 255.
  std::uint32_t draw_level(double multiplier);

 private:
  void refill();

  std::array<std::uint8_t, 32> key_{};
  std::uint32_t counter_ = 0;
  std::array<std::uint32_t, 16> words_{};
  std::size_t next_ = 16;
};

}  // namespace qv::retrieval::hnsw
