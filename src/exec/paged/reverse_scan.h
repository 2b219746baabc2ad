#pragma once
// A walk of a paged tree from its highest key down: each leaf's rows in the
// span are pushed as one batch whose selection runs from the highest slot to
// the lowest. A leaf with changes pending gives all its live rows, in
// descending key order, so a bounded walk needs the span's terms downstream
// to be exact; an unbounded one is exact by itself.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "exec/ops/collect.h"
#include "exec/paged/scan.h"
#include "tree/tree.h"

namespace qv::exec::paged {

// Stops when the sink asks to or, with a cap, once that many rows were
// pushed; true when the sink asked. The statement budget is checked once a
// leaf. Finishing the sink is the caller's.
Result<bool> reverse_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::optional<std::uint64_t> cap, ops::collect::Sink& sink);

}  // namespace qv::exec::paged
