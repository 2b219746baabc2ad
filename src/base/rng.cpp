/*
 * Advances the xoshiro256** state and derives bytes and weighted draws from its 64-bit outputs.
 */
#include "base/rng.h"

#include <bit>

namespace qv {

std::uint64_t Rng::next_u64() {
  const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  // Saved now because s_[1] changes below.
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

void Rng::fill(MutByteSpan out) {
  std::size_t at = 0;
  while (at < out.size()) {
    std::uint64_t word = next_u64();
    for (int i = 0; i < 8 && at < out.size(); ++i, word >>= 8) out[at++] = static_cast<std::uint8_t>(word);
  }
}

bool Rng::chance(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) return false;
  // The product's high half scales the output to 0..denominator-1 without a division. For 1 in 4,
  // outputs below 2^62 give true.
  const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * denominator;
  return static_cast<std::uint64_t>(product >> 64) < numerator;
}

}  // namespace qv
