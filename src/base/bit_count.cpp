#include "base/bit_count.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__ELF__)
// One copy for processors with POPCNT, one for the rest.
#define QV_COUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define QV_COUNT_CLONES
#endif

namespace qv::bits {

QV_COUNT_CLONES int count_ones(std::uint64_t word) { return std::popcount(word); }

QV_COUNT_CLONES std::uint64_t count_ones(std::span<const std::uint8_t> bytes) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    n += static_cast<std::uint64_t>(std::popcount(word));
  }
  for (; i < bytes.size(); ++i) n += static_cast<std::uint64_t>(std::popcount(bytes[i]));
  return n;
}

}  // namespace qv::bits
