#include "exec/scan/span_scan.h"

#include <algorithm>
#include <vector>

#include "base/budget.h"

namespace qv::exec::paged {
namespace {

// Pushes the leaf's rows in the span, slots `start` to `end` of a clean
// leaf or every live row of one with changes, ascending or descending, at
// most `room` of them; `pushed` counts them.
Result<bool> push_span(const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end, bool backwards,
                       const ScanOptions& options, std::uint64_t room, std::uint64_t& pushed,
                       std::vector<std::uint32_t>& slots, ops::collect::Sink& sink) {
  QV_TRY_VOID(budget::check());  // cancelled or past its time: once per leaf
  // A clean leaf's batch is its stored rows, which the span's slots index.
  const bool clean = leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones);
  return with_leaf_batch(leaf, options, [&](const Batch& b) -> Result<bool> {
    const std::uint64_t from = clean ? std::min<std::uint64_t>(start, b.rows) : 0;
    const std::uint64_t to = clean ? std::min<std::uint64_t>(end, b.rows) : b.rows;
    slots.clear();
    if (backwards)
      for (std::uint64_t r = to; r > from; --r) slots.push_back(static_cast<std::uint32_t>(r - 1));
    else
      for (std::uint64_t r = from; r < to; ++r) slots.push_back(static_cast<std::uint32_t>(r));
    if (slots.size() > room) slots.resize(static_cast<std::size_t>(room));
    if (slots.empty()) return false;
    pushed += slots.size();
    const Batch selected{b.columns, b.rows, std::span<const std::uint32_t>(slots)};
    return sink.push(selected);
  });
}

}  // namespace

Result<bool> span_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                       std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                       ops::collect::Sink& sink) {
  std::uint64_t pushed = 0;
  bool stopped = false;
  std::vector<std::uint32_t> slots;
  QV_TRY_VOID(tree.visit_span(pool, lower, upper,
                              [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
                                QV_TRY(stopped, push_span(leaf, start, end, false, options, UINT64_MAX, pushed,
                                                          slots, sink));
                                return !stopped;
                              }));
  return stopped;
}

Result<bool> reverse_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::optional<std::uint64_t> cap, ops::collect::Sink& sink) {
  if (cap == std::optional<std::uint64_t>(0)) return false;
  std::uint64_t pushed = 0;
  bool stopped = false;
  std::vector<std::uint32_t> slots;
  QV_TRY_VOID(tree.visit_span_reverse(
      pool, lower, upper, [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
        const std::uint64_t room = cap ? *cap - pushed : UINT64_MAX;
        QV_TRY(stopped, push_span(leaf, start, end, true, options, room, pushed, slots, sink));
        return !stopped && !(cap && pushed >= *cap);
      }));
  return stopped;
}

}  // namespace qv::exec::paged
