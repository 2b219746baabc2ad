#pragma once
// Scans of a paged tree: one batch per leaf. A clean leaf (no delta rows, no
// tombstones) is lent as it is, its mini-columns read in place; a leaf with
// changes pending is read in key order through its live rows.

#include <cstdint>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "tree/tree.h"

namespace qv::exec::paged {

struct ScanOptions {
  // Tree columns the batch carries; missing columns of shorter leaves read NULL.
  std::uint64_t width = 0;
  // Columns 0 to 63 left out of the batch (as NULL constants) when their bit is clear.
  std::uint64_t mask = ~std::uint64_t{0};
};

// Pushes every live row of the tree in key order into the sink, until it asks to stop.
Result<bool> scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options, ops::collect::Sink& sink);

// The batch of one leaf, handed to `push`; the batch lives for the call only.
Result<bool> with_leaf_batch(const tree::LeafRef& leaf, const ScanOptions& options,
                             const std::function<Result<bool>(const Batch&)>& push);

}  // namespace qv::exec::paged
