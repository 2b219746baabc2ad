// The walk that gives each leaf's number of live rows: the walk of
// visit_leaves (the same fetches, sibling steps and chain bound), where a
// leaf whose header passes the leaf parse's checks and holds no delta rows,
// removed rows or out-of-line values is counted from that header. Every
// other leaf is handed to the scan's own view (its values resolved, or the
// merged copy of its changes) and counted there, so a damaged page fails as
// it fails a scan.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/leaf/read.h"
#include "tree/tree.h"
#include "tree/types.h"

namespace qv::tree {
namespace {

static_assert(pool::page::kRightOffset + 8 <= leaf_header::kSize, "a leaf header holds the right sibling");

Result<bool> live_rows_of(const LeafRef& leaf, std::uint64_t& live) {
  if (leaf.delta_count() == 0 && !leaf.has_flag(leaf_flag::kTombstones)) {
    live = leaf.rows();
  } else {
    QV_TRY(LiveOrder order, leaf.live_order());
    live = order.size();
  }
  return true;
}

}  // namespace

Result<void> PagedTree::visit_leaf_counts(pool::Pool& pool, const LeafCountVisitor& visitor) {
  QV_TRY(std::uint64_t page, first_leaf(pool));
  std::uint64_t seen = 0;
  const std::uint64_t bound = std::max<std::uint64_t>(1, pool.page_count());
  while (page != 0) {
    std::uint64_t right = 0;
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(page));
      const ByteSpan bytes = guard.bytes();
      std::uint64_t live = 0;
      if (const std::optional<std::uint16_t> rows = leaf::header_live_rows(bytes)) {
        right = types::load_le_field(bytes.data() + pool::page::kRightOffset, 8);
        live = *rows;
      } else {
        right = pool::page::right_of(bytes).value_or(0);
        QV_TRY_VOID(present(pool, page, bytes, false, true,
                            [&](const LeafRef& leaf) { return live_rows_of(leaf, live); }));
      }
      QV_TRY(bool more, visitor(live));
      if (!more) return {};
    }
    tree_detail::bump(seen);
    if (seen > bound) return fail(err::corrupt("a leaf chain is longer than the file has pages"));
    page = right;
  }
  return {};
}

}  // namespace qv::tree
