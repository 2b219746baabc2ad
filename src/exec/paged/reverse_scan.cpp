/*
 * Walks a tree's leaves from last to first and pushes each leaf's rows backwards through a
 * selection, leaving the column data in stored order. The visitor given to the tree counts the
 * rows pushed against the cap, and its return value decides whether the walk goes on.
 */
#include "exec/paged/reverse_scan.h"

#include <algorithm>
#include <vector>

#include "base/budget.h"

namespace qv::exec::paged {

Result<bool> reverse_scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::optional<std::uint64_t> cap, ops::collect::Sink& sink) {
  if (cap == std::optional<std::uint64_t>(0)) return false;
  std::uint64_t pushed = 0;
  bool stopped = false;
  std::vector<std::uint32_t> slots;
  auto visit = [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
    QV_TRY_VOID(budget::check());  // cancelled or past its time: once per leaf
    // A clean leaf's batch is its stored rows, which the span's slots index.
    const bool clean = leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones);
    QV_TRY(bool stop, with_leaf_batch(leaf, options, [&](const Batch& b) -> Result<bool> {
      // start and end are slots of the stored rows. With changes pending the batch holds the live
      // rows instead, where those slots mean nothing, so all of it is taken.
      const std::uint64_t from = clean ? std::min<std::uint64_t>(start, b.rows) : 0;
      const std::uint64_t to = clean ? std::min<std::uint64_t>(end, b.rows) : b.rows;
      slots.clear();
      // Slots 2 up to 5 come out as 4, 3, 2.
      for (std::uint64_t r = to; r > from; --r) slots.push_back(static_cast<std::uint32_t>(r - 1));
      // Keeps the highest keys: with a cap of 10 and 8 pushed, three slots are cut to the first
      // two. pushed never passes the cap, so the subtraction cannot wrap.
      if (cap && slots.size() > *cap - pushed) slots.resize(static_cast<std::size_t>(*cap - pushed));
      if (slots.empty()) return false;
      pushed += slots.size();
      Batch reversed{b.columns, b.rows, std::span<const std::uint32_t>(slots)};
      return sink.push(reversed);
    }));
    stopped = stop;
    // Reaching the cap ends the walk but leaves stopped false.
    return !stop && !(cap && pushed >= *cap);
  };
  QV_TRY_VOID(tree.visit_span_reverse(pool, lower, upper, visit));
  return stopped;
}

}  // namespace qv::exec::paged
