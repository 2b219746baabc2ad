/*
 * Takes and drops holds without blocking: readers are counted in one atomic, the writer's bit and
 * the version live in another, and each side rechecks the other's after announcing itself.
 */
#include "pool/latch.h"

namespace qv::pool {

bool VersionLatch::try_shared() {
  if (word_.load() & kExclusiveBit) return false;
  shared_.fetch_add(1);
  if (word_.load() & kExclusiveBit) {
    release_shared();
    return false;
  }
  return true;
}

void VersionLatch::release_shared() {
  std::uint32_t count = shared_.load();
  // Stopping at zero keeps an unmatched release from wrapping the count.
  while (count != 0 && !shared_.compare_exchange_weak(count, count - 1)) {
  }
}

bool VersionLatch::try_exclusive() {
  if (shared_.load() != 0) return false;
  std::uint64_t v = word_.load();
  if (v & kExclusiveBit) return false;
  if (!word_.compare_exchange_strong(v, v | kExclusiveBit)) return false;
  if (shared_.load() != 0) {
    // A reader raised the count between our checks: back out, version unchanged.
    word_.fetch_and(~kExclusiveBit);
    return false;
  }
  return true;
}

void VersionLatch::release_exclusive() {
  std::uint64_t v = word_.load();
  // Version 7 becomes 8, so validate(7) fails afterwards; the outer mask wraps an overflowing
  // version to 0.
  word_.store(((v & ~kExclusiveBit) + 1) & ~kExclusiveBit);
}

LatchState VersionLatch::state() const {
  if (word_.load() & kExclusiveBit) return {LatchMode::Exclusive, 0};
  std::uint32_t n = shared_.load();
  if (n == 0) return {};
  return {LatchMode::Shared, n};
}

}  // namespace qv::pool
