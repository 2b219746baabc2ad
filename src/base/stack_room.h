#pragma once
// How much of the calling thread's stack is left. Every recursive walk over a
// statement (the parser, the binder, the planner, the evaluator) asks beside
// its depth counter, so that a statement nested deeper than the thread can
// hold fails with the walk's depth error instead of overflowing the stack,
// whatever stack the host gave the thread.

#include <cstddef>
#include <cstdint>

namespace qv::stack {

// The stack a recursive step leaves for the work below its check and for its
// error path: an eighth of the thread's stack, at most 128 KiB.
inline constexpr std::size_t kMaxReserve = std::size_t{128} << 10;

// Bytes between the caller's frame and the lowest usable byte of this
// thread's stack; SIZE_MAX when the thread's bounds cannot be learnt. The
// bounds are read once per thread and kept.
std::size_t room();

// True when less than the reserve is left: the step should fail rather than go
// deeper. Always false on a thread whose bounds cannot be learnt.
bool exhausted();

// The stack the checks measure against: its lowest usable address (0 when
// unknown) and the reserve kept above it.
struct Bounds {
  std::uintptr_t low = 0;
  std::size_t reserve = 0;
};
// The bounds of a stack of `size` bytes whose lowest byte is at `low`.
Bounds bounds_of(const void* low, std::size_t size);
// Makes the calling thread's checks measure against `next` (a stack of the
// program's own while code runs on it); the bounds in force before.
Bounds exchange_bounds(Bounds next);
// The size of the calling thread's own stack; 0 when it cannot be learnt.
std::size_t thread_stack_size();

}  // namespace qv::stack
