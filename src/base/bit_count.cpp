#include "base/bit_count.h"

#include <bit>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#endif

// One copy for processors with POPCNT, one for the rest, chosen by a resolver
// the loader runs before the thread sanitizer's runtime is up (an
// instrumented resolver crashes there), so that build keeps the portable one.
#if defined(__x86_64__) && defined(__ELF__) && !defined(QV_THREAD_SANITIZER)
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
