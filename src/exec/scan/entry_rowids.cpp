#include "exec/scan/entry_rowids.h"

#include <algorithm>

#include "exec/scan/scan.h"
#include "exec/scan/span_bounds.h"

namespace qv::exec::source {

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
