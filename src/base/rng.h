#pragma once
// A small pseudo-random generator (xoshiro256**). Not for secrets.

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace qv {

class Rng {
 public:
  // The caller chooses the state; an all-zero state yields only zeros.
  explicit constexpr Rng(std::array<std::uint64_t, 4> state) : s_(state) {}

  // The next 64-bit output.
  std::uint64_t next_u64();
  // Successive outputs as 8 little-endian bytes each, the last one cut to fit;
  // an empty buffer leaves the state unchanged.
  void fill(MutByteSpan out);
  // True with probability numerator / denominator; a zero denominator gives
  // false without advancing the generator.
  bool chance(std::uint64_t numerator, std::uint64_t denominator);

  const std::array<std::uint64_t, 4>& state() const { return s_; }

 private:
  std::array<std::uint64_t, 4> s_;
};

}  // namespace qv
