#include "exec/scan/span_scan.h"

#include <algorithm>
#include <vector>

#include "base/budget.h"
#include "exec/scan/span_bounds.h"

namespace qv::exec::paged {
namespace {

// One walk's state: the span's ends as key bytes, and the options a leaf
// with changes pending is read with (its key columns too, to test them).
struct SpanWalk {
  SpanWalk(const tree::PagedTree& tree, const ScanOptions& options, std::optional<tree::SpanBound> lower,
           std::optional<tree::SpanBound> upper)
      : options(options), pending(options), bounds(tree, lower, upper) {
    for (std::size_t c = 0; c < bounds.compared() && c < options.width; ++c)
      pending.mask |= c < 64 ? std::uint64_t{1} << c : ~std::uint64_t{0};
  }
  ScanOptions options;
  ScanOptions pending;
  SpanBounds bounds;
  std::vector<std::uint32_t> slots;
  std::uint64_t pushed = 0;
};

// Pushes the leaf's rows in the span, slots `start` to `end` of a clean
// leaf or the live rows inside the span of one with changes, ascending or
// descending, at most `room` of them; the walk counts them.
Result<bool> push_span(const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end, bool backwards,
                       std::uint64_t room, SpanWalk& walk, ops::collect::Sink& sink) {
  QV_TRY_VOID(budget::check());  // cancelled or past its time: once per leaf
  // A clean leaf's batch is its stored rows, which the span's slots index.
  const bool clean = leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones);
  const bool test = !clean && walk.bounds.bounded();
  return with_leaf_batch(leaf, test ? walk.pending : walk.options, [&](const Batch& b) -> Result<bool> {
    const std::uint64_t from = clean ? std::min<std::uint64_t>(start, b.rows) : 0;
    const std::uint64_t to = clean ? std::min<std::uint64_t>(end, b.rows) : b.rows;
    if (!test && !backwards && from == 0 && to == b.rows && room >= b.rows) {
      // The whole leaf, in its own order: lent as it is, with no selection.
      walk.pushed += b.rows;
      return sink.push(b);
    }
    std::vector<std::uint32_t>& slots = walk.slots;
    slots.clear();
    auto add = [&](std::uint64_t r) -> Result<void> {
      if (test) {
        QV_TRY(bool inside, walk.bounds.contains(b, r));
        if (!inside) return {};
      }
      slots.push_back(static_cast<std::uint32_t>(r));
      return {};
    };
    if (backwards)
      for (std::uint64_t r = to; r > from && slots.size() < room; --r) QV_TRY_VOID(add(r - 1));
    else
      for (std::uint64_t r = from; r < to && slots.size() < room; ++r) QV_TRY_VOID(add(r));
    if (slots.empty()) return false;
    walk.pushed += slots.size();
    const Batch selected{b.columns, b.rows, std::span<const std::uint32_t>(slots)};
    return sink.push(selected);
  });
}

}  // namespace

Result<bool> span_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                       std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                       ops::collect::Sink& sink) {
  SpanWalk walk(tree, options, lower, upper);
  bool stopped = false;
  QV_TRY_VOID(tree.visit_span(pool, lower, upper,
                              [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
                                QV_TRY(stopped, push_span(leaf, start, end, false, UINT64_MAX, walk, sink));
                                return !stopped;
                              }));
  return stopped;
}

Result<bool> reverse_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::optional<std::uint64_t> cap, ops::collect::Sink& sink) {
  if (cap == std::optional<std::uint64_t>(0)) return false;
  SpanWalk walk(tree, options, lower, upper);
  bool stopped = false;
  QV_TRY_VOID(tree.visit_span_reverse(
      pool, lower, upper, [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
        const std::uint64_t room = cap ? *cap - walk.pushed : UINT64_MAX;
        QV_TRY(stopped, push_span(leaf, start, end, true, room, walk, sink));
        return !stopped && !(cap && walk.pushed >= *cap);
      }));
  return stopped;
}

}  // namespace qv::exec::paged
