#pragma once
// How much of the calling thread's stack is left. Every recursive walk over a
// statement (the parser, the binder, the planner, the evaluator) asks beside
// its depth counter, so that a statement nested deeper than the thread can
// hold fails with the walk's depth error instead of overflowing the stack,
// whatever stack the host gave the thread.

#include <cstddef>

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

}  // namespace qv::stack
