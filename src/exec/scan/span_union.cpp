/*
 * Walks the spans one after another and pushes each leaf when it is first reached, with one set of
 * leaf identities shared by all the walks to skip repeats.
 */
#include "exec/scan/span_union.h"

#include <unordered_set>

namespace qv::exec::source {

Result<void> push_span_union(tree::PagedTree& tree, pool::Pool& pool, const paged::ScanOptions& options,
                             std::span<const SpanEnds> spans, ops::collect::Sink& sink) {
  // A leaf is known by its right sibling, which no other leaf shares (the last has none).
  std::unordered_set<std::uint64_t> pushed;
  bool stop = false;
  for (const SpanEnds& span : spans) {
    QV_TRY_VOID(tree.visit_span(pool, span.lower, span.upper,
                                [&](const tree::LeafRef& leaf, std::uint32_t, std::uint32_t) -> Result<bool> {
                                  // Spans over leaves A and B, then B and C, push A, B, C: the
                                  // repeated B returns true so that the walk goes on.
                                  if (!pushed.insert(leaf.right_sibling()).second) return true;
                                  QV_TRY(stop, paged::with_leaf_batch(leaf, options, [&](const Batch& b) {
                                    return sink.push(b);
                                  }));
                                  return !stop;
                                }));
    // The visitor's false ends one walk only; this leaves out the remaining spans.
    if (stop) break;
  }
  return {};
}

}  // namespace qv::exec::source
