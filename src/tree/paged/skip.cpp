// The skip scan: each distinct value of the first p key columns once, in key
// order. Within a leaf it jumps with the leaf's own search; past the end of a
// leaf it peeks at up to two right siblings, and when a prefix runs on
// further it seeks from the root with a key after the whole prefix, and from
// then on crosses every leaf boundary by seeking.

#include <algorithm>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

bool has_changes(const LeafRef& leaf) {
  return leaf.delta_count() > 0 || leaf.has_flag(leaf_flag::kTombstones);
}

struct Next {
  std::uint64_t page = 0;
  std::uint32_t slot = 0;
};

}  // namespace

Result<void> PagedTree::skip_scan(pool::Pool& pool, std::size_t p, const PrefixVisitor& visitor) {
  if (p == 0 || p > key_columns_) {
    return fail(err::misuse("a skip scan over ", p, " of ", key_columns_, " key columns"));
  }
  QV_TRY(TreeShape s, shape(pool));
  // Every prefix handed out is a row of a leaf this scan fetched, so the
  // rows of the fetched leaves bound them (the tree's own row count may
  // leave out rows that a reopened leaf still holds as changes).
  std::uint64_t fetched_rows = 0;
  std::uint64_t visited = 0;
  // Leaf moves are bounded too, so that a cyclic chain of empty leaves ends:
  // a move without a prefix handed out goes to the right sibling.
  const std::uint64_t page_bound = std::max<std::uint64_t>(1, pool.page_count());
  std::uint64_t moves = 0;
  std::uint64_t page = s.leftmost;
  std::uint32_t slot = 0;
  std::optional<OwnedRow> previous;
  bool peek = true;

  auto compare_prefix = [&](std::span<const Datum> a, std::span<const Datum> b) {
    return leaf::compare::compare_rows_under(a, b, p, collations_, orders_);
  };
  auto hand_out = [&](std::span<const Datum> prefix) -> Result<bool> {
    tree_detail::bump(visited);
    if (visited > fetched_rows) return fail(err::corrupt("a skip scan visited more rows than the tree holds"));
    return visitor(prefix);
  };

  while (page != 0) {
    if (++moves > tree_detail::sat_add(page_bound, visited)) {
      return fail(err::corrupt("a skip scan visited more rows than the tree holds"));
    }
    QV_TRY(pool::PageGuard guard, pool.fetch(page));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    QV_TRY(Extents extents, read_extents(pool, parsed));
    const LeafRef leaf = ordered(parsed).with_extents(&extents);
    const std::uint64_t right = leaf.right_sibling();

    if (has_changes(leaf)) {
      // Live rows in key order; anything not after the previous prefix was
      // handed out already (a seek may land before it in this leaf).
      QV_TRY(std::vector<Row> live, leaf.live());
      tree_detail::bump(fetched_rows, live.size());
      for (const Row& row : live) {
        const std::span<const Datum> prefix = std::span<const Datum>(row).first(std::min(p, row.size()));
        if (previous && compare_prefix(prefix, datum::borrow_row(*previous)) <= 0) continue;
        QV_TRY(bool go_on, hand_out(prefix));
        if (!go_on) return {};
        OwnedRow owned;
        for (const Datum& d : prefix) owned.push_back(OwnedDatum::from_datum(d));
        previous = std::move(owned);
      }
      page = right;
      slot = 0;
      continue;
    }

    const std::uint32_t n = leaf.rows();
    tree_detail::bump(fetched_rows, n);
    if (previous) {
      QV_TRY(std::uint32_t u, leaf.upper_bound(datum::borrow_row(*previous)));
      slot = std::max(slot, u);
    }
    std::optional<Next> next;
    while (!next) {
      if (slot >= n) {
        next = Next{right, 0};
        break;
      }
      OwnedRow current;
      current.reserve(p);
      for (std::size_t c = 0; c < p; ++c) {
        QV_TRY(MiniColumn column, leaf.column(c));
        QV_TRY(Datum d, column.value(slot));
        current.push_back(OwnedDatum::from_datum(d));
      }
      const std::vector<Datum> view = datum::borrow_row(current);
      QV_TRY(bool go_on, hand_out(view));
      if (!go_on) return {};
      QV_TRY(std::uint32_t u, leaf.upper_bound(view));
      previous = std::move(current);
      if (u < n) {
        slot = u;
        continue;
      }
      if (right == 0) return {};
      const std::vector<Datum> prefix = datum::borrow_row(*previous);
      if (peek) {
        std::uint64_t sibling = right;
        for (int step = 0; step < 2 && !next; ++step) {
          QV_TRY(pool::PageGuard peeked, pool.fetch(sibling));
          QV_TRY(LeafRef raw, LeafRef::parse(peeked.bytes()));
          const LeafRef other = ordered(raw);
          if (has_changes(other)) {
            next = Next{sibling, 0};
            break;
          }
          QV_TRY(std::uint32_t t, other.upper_bound(prefix));
          if (t < other.rows()) {
            next = Next{sibling, t};
            break;
          }
          sibling = other.right_sibling();
          if (sibling == 0) return {};
        }
        if (next) break;
      }
      // Seek from the root past every key that begins with the prefix.
      peek = false;
      const KeyBytes after = after_prefix(prefix);
      QV_TRY(LeafGuard found, descend_guard(pool, after.bytes()));
      QV_TRY(LeafRef raw, LeafRef::parse(found.guard.bytes()));
      const LeafRef other = ordered(raw);
      if (has_changes(other)) {
        next = Next{found.page, 0};
        break;
      }
      QV_TRY(std::uint32_t t, other.upper_bound(prefix));
      next = t < other.rows() ? Next{found.page, t} : Next{other.right_sibling(), 0};
    }
    page = next->page;
    slot = next->slot;
  }
  return {};
}

}  // namespace qv::tree
