#pragma once
// The command-line programs run their work on a thread with a 64 MiB stack
// (deeply nested SQL recurses), waiting for it; where that thread cannot be
// made, the work runs on the calling thread.

#include <functional>

namespace qv::cli {

inline constexpr std::size_t kLargeStackBytes = 64ull << 20;

// The work's result, run on a thread with a large stack.
int run_on_large_stack(const std::function<int()>& work);

}  // namespace qv::cli
