#include "exec/scan/entry_rowids.h"

#include <algorithm>
#include <span>

#include "exec/scan/scan.h"
#include "exec/scan/span_bounds.h"
#include "tree/leaf/read.h"

namespace qv::exec::source {

namespace {

// The row ids of a leaf with changes pending whose entries lie inside the
// span, found by halving its sorted and its pending rows: a point probe
// reads a few keys, not every entry of the leaf.
Result<bool> held_live_rowids(const tree::PagedTree& index, const tree::LeafRef& leaf,
                              const std::optional<tree::SpanBound>& lower, const std::optional<tree::SpanBound>& upper,
                              std::uint64_t id_position, bool backwards, std::vector<std::int64_t>& rowids) {
  using End = std::optional<std::span<const Datum>>;
  const End low = lower ? End(lower->key) : std::nullopt;
  const End high = upper ? End(upper->key) : std::nullopt;
  QV_TRY(std::vector<tree::Row> rows, index.ordered(leaf).live_between(low, !lower || lower->inclusive, high,
                                                                        !upper || upper->inclusive));
  const std::size_t at = rowids.size();
  for (const tree::Row& row : rows)
    if (id_position < row.size() && row[id_position].is_integer()) rowids.push_back(row[id_position].as_integer());
  if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(at), rowids.end());
  return true;
}

}  // namespace

Result<void> entry_rowids(tree::PagedTree& index, pool::Pool& pool, const TreeLayout& layout,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::vector<std::int64_t>& rowids, bool backwards, bool exact) {
  const std::uint64_t id_position = layout.identity.at(0);
  paged::SpanBounds bounds(index, lower, upper);
  std::uint64_t mask = id_position < 64 ? std::uint64_t{1} << id_position : ~std::uint64_t{0};
  const paged::ScanOptions entry_options{layout.width, mask};
  // A leaf with changes pending also carries the key columns the bounds name, when they are held to.
  for (std::size_t c = 0; c < bounds.compared(); ++c) mask |= c < 64 ? std::uint64_t{1} << c : ~std::uint64_t{0};
  const paged::ScanOptions pending_options{layout.width, mask};
  const bool held = exact && bounds.bounded();
  auto visit = [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
    // A clean leaf's batch is its stored rows, which the span's positions index.
    const bool clean = leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones);
    if (clean && !leaf.has_flag(tree::leaf_flag::kExtents) && id_position < leaf.columns()) {
      // Its entries' row ids straight from their column, no batch built.
      QV_TRY(tree::MiniColumn ids, leaf.column(static_cast<std::size_t>(id_position)));
      const std::size_t first = rowids.size();
      for (std::uint32_t r = start; r < std::min<std::uint32_t>(end, leaf.rows()); ++r) {
        QV_TRY(Datum id, ids.value(r));
        if (id.is_integer()) rowids.push_back(id.as_integer());
      }
      if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(first), rowids.end());
      return true;
    }
    const bool test = held && !clean;
    if (test) return held_live_rowids(index, leaf, lower, upper, id_position, backwards, rowids);
    QV_TRY(bool ignored,
           paged::with_leaf_batch(leaf, test ? pending_options : entry_options, [&](const Batch& b) -> Result<bool> {
             const std::uint64_t from = clean ? start : 0;
             const std::uint64_t to = clean ? std::min<std::uint64_t>(end, b.logical_rows()) : b.logical_rows();
             const std::size_t first = rowids.size();
             for (std::uint64_t r = from; r < to; ++r) {
               if (test) {
                 QV_TRY(bool kept, bounds.contains(b, r));
                 if (!kept) continue;
               }
               QV_TRY(Datum id, b.value(r, static_cast<std::size_t>(id_position)));
               if (id.is_integer()) rowids.push_back(id.as_integer());
             }
             if (backwards) std::reverse(rowids.begin() + static_cast<std::ptrdiff_t>(first), rowids.end());
             return false;
           }));
    (void)ignored;
    return true;
  };
  return backwards ? index.visit_span_reverse(pool, lower, upper, visit) : index.visit_span(pool, lower, upper, visit);
}

}  // namespace qv::exec::source
