#pragma once
// Whether any live row of a tree has a key, read from the leaves the key's
// equality walk reaches: an EXISTS over a key lookup is answered this way,
// without running the subquery.

#include <span>

#include "base/result.h"
#include "exec/batch.h"
#include "tree/tree.h"

namespace qv::exec::correlate {

// The leaf callback of the walk: `found` becomes whether the leaf holds a
// live row equal to the key (a pending row counts, a deleted one does not);
// the walk goes on while none is found. A leaf read error leaves `found` as it was.
struct LiveMatchLeaf {
  bool& found;
  std::span<const Datum> key;
  Result<bool> operator()(const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) const;
};
inline LiveMatchLeaf live_match_leaf(bool& found, std::span<const Datum> key) { return LiveMatchLeaf{found, key}; }

Result<bool> key_exists(tree::PagedTree& tree, pool::Pool& pool, std::span<const Datum> key);

}  // namespace qv::exec::correlate
