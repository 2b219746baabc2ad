#pragma once
// The skip scan of a paged tree: one row per distinct value of its first k
// key columns, in key order, each row holding those k values, pushed 2048
// rows at a time.

#include <cstdint>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "tree/tree.h"

namespace qv::exec::paged {

// Stops when the sink asks to; finishing the sink is the caller's.
Result<void> skip_scan(tree::PagedTree& tree, pool::Pool& pool, std::uint64_t prefix, ops::collect::Sink& sink);

}  // namespace qv::exec::paged
