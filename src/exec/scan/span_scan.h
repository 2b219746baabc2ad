#pragma once
// Walks of the part of a paged tree between two key bounds, from the lowest
// key up or from the highest down: each leaf's rows in the span are pushed
// as one batch whose selection holds their slots in the walk's order. The
// walk is exact: of a leaf with changes pending only the live rows whose
// key bytes lie inside the span are selected, so the span's own terms need
// no test downstream. The statement budget is checked once a leaf.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "exec/scan/scan.h"
#include "tree/tree.h"

namespace qv::exec::paged {

// Stops when the sink asks to; true when it did. Finishing the sink is the caller's.
Result<bool> span_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                       std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                       ops::collect::Sink& sink);

// From the highest key down; also stops, with a cap, once that many rows were pushed.
Result<bool> reverse_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::optional<std::uint64_t> cap, ops::collect::Sink& sink);

}  // namespace qv::exec::paged
