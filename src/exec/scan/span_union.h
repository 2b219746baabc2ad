#pragma once
// The union of several key spans of one tree: every leaf some span reaches
// is pushed once, whole, in the order the spans reach them; the seek's terms
// downstream drop the rows outside the spans. The rows come in no set order.

#include <optional>
#include <span>

#include "base/result.h"
#include "exec/sort/collect.h"
#include "exec/scan/scan.h"
#include "tree/tree.h"

namespace qv::exec::source {

struct SpanEnds {
  std::optional<tree::SpanBound> lower;
  std::optional<tree::SpanBound> upper;
};

// Stops when the sink asks to; finishing the sink is the caller's.
Result<void> push_span_union(tree::PagedTree& tree, pool::Pool& pool, const paged::ScanOptions& options,
                             std::span<const SpanEnds> spans, ops::collect::Sink& sink);

}  // namespace qv::exec::source
