/*
 * Mixes wall clock and process id into a starting value, and scrambles a caller-held state in
 * place, each result feeding the next call.
 */
#include "engine/statement_seed.h"

#include <unistd.h>

#include <bit>
#include <chrono>

namespace qv::engine::statement_seed {

std::uint64_t random_seed() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t clock = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  const std::uint64_t process = static_cast<std::uint32_t>(::getpid());
  return clock ^ (process * 0x9E3779B97F4A7C15ULL);
}

std::uint64_t advance(std::uint64_t& state) {
  // Every step (add, xor-shift, odd multiply, rotate) is reversible modulo 2^64, so two different
  // states never give the same seed.
  std::uint64_t z = state + 0x3C6EF372FE94F82AULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  state = std::rotl(z * 5, 7) * 9;
  return state;
}

}  // namespace qv::engine::statement_seed
