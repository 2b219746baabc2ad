#include "base/stack_room.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

// The C library's record of where the first thread's stack began at start-up.
extern "C" void* __libc_stack_end;

namespace qv::stack {
namespace {

// This thread's own stack: its lowest usable address and its size; both 0
// when they cannot be learnt.
struct OwnStack {
  void* low = nullptr;
  std::size_t size = 0;
};

// The process's first stack, when the caller runs on it, learnt without the C
// library's walk of the memory map (which it makes for that stack alone, at a
// cost far above a statement's). The kernel puts the program's file name at
// the very top of that stack, a pointer's width below the mapping's end, and
// the stack may grow down to its limit below that end; the C library answers
// the same lowest byte, and as the size the part of that range from the page
// above its own start-up frame, while the mapping below lies beyond the limit
// (which the kernel's layout keeps for any finite limit). Empty when the
// caller is on another stack or the layout is not the one described.
OwnStack first_stack_of_process() {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  rlimit limit{};
  if (name == nullptr || getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return {};
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1 + sizeof(void*);
  const std::uintptr_t top = (reinterpret_cast<std::uintptr_t>(__libc_stack_end) & ~(page - 1)) + page;
  const auto most = static_cast<std::uintptr_t>(limit.rlim_cur);
  if (end % page != 0 || top > end || most > (std::uintptr_t{1} << 32) || most <= end - top || most > end) return {};
  const std::uintptr_t size = (most - (end - top)) & ~(page - 1);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (size == 0 || at >= top || at < top - size) return {};
  return OwnStack{reinterpret_cast<void*>(top - size), size};
}

OwnStack read_own_stack() {
  if (OwnStack first = first_stack_of_process(); first.low != nullptr) return first;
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
