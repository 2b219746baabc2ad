#include "base/stack_room.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace qv::stack {
namespace {

// This thread's lowest usable stack address and the reserve kept above it;
// `low` is 0 when the bounds are unknown.
struct Bounds {
  std::uintptr_t low = 0;
  std::size_t reserve = 0;
};

Bounds read_bounds() {
  Bounds bounds;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* address = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr && size > 0) {
    bounds.low = reinterpret_cast<std::uintptr_t>(address);
    bounds.reserve = std::min(kMaxReserve, size / 8);
  }
  pthread_attr_destroy(&attr);
  return bounds;
}

const Bounds& bounds() {
  thread_local const Bounds kBounds = read_bounds();
  return kBounds;
}

// The frame address, not a local's: under AddressSanitizer locals may live on
// a heap-allocated fake stack.
[[gnu::always_inline]] inline std::uintptr_t here() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

}  // namespace

std::size_t room() {
  const Bounds& b = bounds();
  if (b.low == 0) return SIZE_MAX;
  const std::uintptr_t at = here();
  return at > b.low ? at - b.low : 0;
}

bool exhausted() {
  const Bounds& b = bounds();
  if (b.low == 0) return false;
  const std::uintptr_t at = here();
  return at <= b.low || at - b.low < b.reserve;
}

}  // namespace qv::stack
