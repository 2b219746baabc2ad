#pragma once
// The stacks fibers run on, kept for the whole process: a stack a fiber gives
// back when it ends (its body returned, or was unwound by a reset) goes to
// the next fiber of any thread, so that a statement's first step maps no
// memory and faults in no page the statement before it already touched. At
// most kKept stacks are kept; one given back beyond that is unmapped. Each
// stack keeps its guard page at its low end. Kept stacks live until the
// process exits.

#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <cstdint>

namespace qv::engine::fiber_stacks {

inline constexpr std::size_t kKept = 6;

// A stack with at least `size` bytes above its guard page: a kept one when
// one is large enough, else one mapped now. Throws std::bad_alloc when no
// stack can be mapped.
boost::context::stack_context take(std::size_t size);
// Keeps the stack for a later fiber, or unmaps it when kKept are kept.
void give_back(boost::context::stack_context& stack) noexcept;

struct Counts {
  std::uint64_t mapped = 0;    // stacks mapped since the process began
  std::uint64_t unmapped = 0;  // stacks given back beyond the bound
  std::uint64_t kept = 0;      // stacks kept now
};
Counts counts();

}  // namespace qv::engine::fiber_stacks
