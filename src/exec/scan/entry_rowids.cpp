#include "exec/scan/entry_rowids.h"

#include <algorithm>
#include <cstring>

#include "exec/scan/scan.h"

namespace qv::exec::source {

Result<void> entry_rowids(tree::PagedTree& index, pool::Pool& pool, const TreeLayout& layout,
                          std::optional<tree::SpanBound> lower, std::optional<tree::SpanBound> upper,
                          std::vector<std::int64_t>& rowids, bool backwards, bool exact) {
  const std::uint64_t id_position = layout.identity.at(0);
  // The key columns an exact walk compares: those the bounds name.
  const std::size_t compared = std::max(lower ? lower->key.size() : 0, upper ? upper->key.size() : 0);
  std::uint64_t mask = id_position < 64 ? std::uint64_t{1} << id_position : ~std::uint64_t{0};
  if (exact)
    for (std::size_t c = 0; c < compared; ++c) mask |= c < 64 ? std::uint64_t{1} << c : ~std::uint64_t{0};
  const paged::ScanOptions entry_options{layout.width, mask};
  const ByteVec low = lower ? index.encode_key(lower->key) : ByteVec();
  const ByteVec high = upper ? index.encode_key(upper->key) : ByteVec();
  std::vector<Datum> key;
  // Whether the entry at row `r` of a leaf's batch lies inside the span.
  auto inside = [&](const Batch& b, std::uint64_t r) -> Result<bool> {
    auto against = [&](const ByteVec& bound, std::size_t width) -> Result<int> {
      key.clear();
      for (std::size_t c = 0; c < width; ++c) {
        QV_TRY(Datum v, b.value(r, c));
        key.push_back(v);
      }
      const ByteVec bytes = index.encode_key(key);
      const std::size_t n = std::min(bytes.size(), bound.size());
      const int order = std::memcmp(bytes.data(), bound.data(), n);
      return order != 0 ? order : bytes.size() < bound.size() ? -1 : bytes.size() > bound.size() ? 1 : 0;
    };
    if (lower) {
      QV_TRY(int order, against(low, lower->key.size()));
      if (order < 0 || (order == 0 && !lower->inclusive)) return false;
    }
    if (upper) {
      QV_TRY(int order, against(high, upper->key.size()));
      if (order > 0 || (order == 0 && !upper->inclusive)) return false;
    }
    return true;
  };
  auto visit = [&](const tree::LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
    // A clean leaf's batch is its stored rows, which the span's positions index.
    const bool clean = leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones);
    QV_TRY(bool ignored, paged::with_leaf_batch(leaf, entry_options, [&](const Batch& b) -> Result<bool> {
      const std::uint64_t from = clean ? start : 0;
      const std::uint64_t to = clean ? std::min<std::uint64_t>(end, b.logical_rows()) : b.logical_rows();
      const std::size_t first = rowids.size();
      for (std::uint64_t r = from; r < to; ++r) {
        if (exact && !clean) {
          QV_TRY(bool kept, inside(b, r));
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
