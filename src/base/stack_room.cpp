#include "base/stack_room.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace qv::stack {
namespace {

// This thread's own stack: its lowest usable address and its size; both 0
// when they cannot be learnt.
struct OwnStack {
  void* low = nullptr;
  std::size_t size = 0;
};

OwnStack read_own_stack() {
  OwnStack own;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return own;
  void* address = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr && size > 0) {
    own.low = address;
    own.size = size;
  }
  pthread_attr_destroy(&attr);
  return own;
}

const OwnStack& own_stack() {
  thread_local const OwnStack kOwn = read_own_stack();
  return kOwn;
}

// The bounds the checks measure against: the thread's own stack unless code
// running on another stack made that one current.
Bounds& current() {
  thread_local Bounds bounds = own_stack().low ? bounds_of(own_stack().low, own_stack().size) : Bounds{};
  return bounds;
}

const Bounds& bounds() { return current(); }

// The frame address, not a local's: under AddressSanitizer locals may live on
// a heap-allocated fake stack.
[[gnu::always_inline]] inline std::uintptr_t here() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

}  // namespace

Bounds bounds_of(const void* low, std::size_t size) {
  return Bounds{reinterpret_cast<std::uintptr_t>(low), std::min(kMaxReserve, size / 8)};
}

Bounds exchange_bounds(Bounds next) {
  Bounds& in_force = current();
  const Bounds previous = in_force;
  in_force = next;
  return previous;
}

std::size_t thread_stack_size() { return own_stack().size; }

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
