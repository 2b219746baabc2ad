// Walks over a tree's leaves (forward along the sibling chain, backward
// through the recorded descent path), spans and equal-key runs, point probes,
// and the readers of a leaf's out-of-line values.

#include <algorithm>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/errors.h"
#include "tree/paged/extents.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

// Depth limit for the two descents in visit_reverse, so that child pointers forming a loop end in
// CORRUPT instead of an endless walk.
constexpr std::size_t kMaxLevels = 64;

// True when the sorted rows alone do not tell what the leaf holds: some may be marked deleted, or
// delta rows sit beside them. The span walks use this to show a leaf even when no sorted row is in
// range.
bool has_changes(const LeafRef& leaf) {
  return leaf.has_flag(leaf_flag::kTombstones) || leaf.delta_count() > 0;
}

OwnedRow own(std::span<const Datum> row) {
  OwnedRow out;
  out.reserve(row.size());
  for (const Datum& d : row) out.push_back(OwnedDatum::from_datum(d));
  return out;
}

// The sizes are compared first, so a key never equals a longer key it is a prefix of, and a.size()
// is a valid length for both.
bool equal_binary(std::span<const Datum> a, std::span<const Datum> b) {
  return a.size() == b.size() && leaf::compare::compare_rows_under(a, b, a.size(), {}, {}) == 0;
}

}  // namespace

// Picks the form in which a visitor sees one leaf. A leaf with extents is never swapped for a
// merged copy, whatever as_stored says; it comes with its values read in, or with bare references
// when resolve is false. Other leaves with changes may be replaced by a repacked copy. The view
// handed over is good only during the call, because the extents or the copy behind it are locals
// here.
Result<bool> PagedTree::present(pool::Pool& pool, std::uint64_t page, ByteSpan bytes, bool as_stored, bool resolve,
                                const LeafVisitor& visitor) {
  QV_TRY(LeafRef parsed, LeafRef::parse(bytes));
  const LeafRef leaf = ordered(parsed);
  if (leaf.has_flag(leaf_flag::kExtents)) {
    if (!resolve) return visitor(leaf);
    QV_TRY(Extents extents, read_extents(pool, leaf));
    return visitor(leaf.with_extents(&extents));
  }
  if (!as_stored && has_changes(leaf)) {
    // No copy is a normal answer: the visitor then gets the stored leaf and has to deal with
    // tombstones and delta rows itself. The local also keeps the image alive until the visitor
    // returns.
    QV_TRY(std::optional<pool::MergedCopy> copy, merged_copy(pool, page, leaf));
    if (copy) {
      QV_TRY(LeafRef merged, LeafRef::parse(**copy));
      return visitor(ordered(merged));
    }
  }
  return visitor(leaf);
}

// Returns false when the visitor stopped the walk and true when the chain ran out; a start of 0
// visits nothing. Each page's guard is released before the next page is fetched, so the walk
// itself holds one leaf at a time.
Result<bool> PagedTree::walk_leaves(pool::Pool& pool, std::uint64_t start, bool as_stored, bool resolve,
                                    const LeafVisitor& visitor) {
  std::uint64_t page = start;
  std::uint64_t seen = 0;
  const std::uint64_t bound = std::max<std::uint64_t>(1, pool.page_count());
  while (page != 0) {
    std::uint64_t right = 0;
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(page));
      right = pool::page::right_of(guard.bytes()).value_or(0);
      QV_TRY(bool more, present(pool, page, guard.bytes(), as_stored, resolve, visitor));
      if (!more) return false;
    }
    tree_detail::bump(seen);
    // A chain without a loop cannot have more leaves than the file has pages. With 10 pages the
    // walk fails after the 11th leaf, so a visitor may have been shown repeated leaves before the
    // error arrives.
    if (seen > bound) return fail(err::corrupt("a leaf chain is longer than the file has pages"));
    page = right;
  }
  return true;
}

// The bool of walk_leaves is dropped on purpose: a visitor that stops early is a success, not an
// error.
Result<void> PagedTree::visit_from(pool::Pool& pool, std::uint64_t start, const LeafVisitor& visitor) {
  QV_TRY_VOID(walk_leaves(pool, start, false, true, visitor));
  return {};
}

Result<void> PagedTree::visit_leaves(pool::Pool& pool, const LeafVisitor& visitor) {
  QV_TRY(std::uint64_t first, first_leaf(pool));
  QV_TRY_VOID(walk_leaves(pool, first, false, true, visitor));
  return {};
}

// Skips merged copies, so tombstones and delta rows appear as they are on the page. Extents are
// still read in.
Result<void> PagedTree::visit_leaves_as_stored(pool::Pool& pool, const LeafVisitor& visitor) {
  QV_TRY(std::uint64_t first, first_leaf(pool));
  QV_TRY_VOID(walk_leaves(pool, first, true, true, visitor));
  return {};
}

// Leaves out-of-line values as references and so reads no extent. Leaves without extents may still
// arrive as merged copies, since as_stored is false.
Result<void> PagedTree::visit_leaves_unresolved(pool::Pool& pool, const LeafVisitor& visitor) {
  QV_TRY(std::uint64_t first, first_leaf(pool));
  QV_TRY_VOID(walk_leaves(pool, first, false, false, visitor));
  return {};
}

// Starts at the leaf the key descends to and hands over whole leaves, so the first may hold rows
// below the key; the visitor has to filter them. The descent's guard is gone before the walk,
// which fetches that leaf again.
Result<void> PagedTree::visit_range(pool::Pool& pool, ByteSpan key, const LeafVisitor& visitor) {
  std::uint64_t start = 0;
  {
    QV_TRY(LeafGuard at, descend_guard(pool, key));
    start = at.page;
  }
  QV_TRY_VOID(walk_leaves(pool, start, false, true, visitor));
  return {};
}

// Gives the visitor each leaf with the half-open range of sorted rows inside the bounds. Delta
// rows are not covered by that range, so a leaf with changes is shown even when the range is
// empty, and the visitor must test its delta rows against the bounds itself.
Result<void> PagedTree::visit_span(pool::Pool& pool, std::optional<SpanBound> lower, std::optional<SpanBound> upper,
                                   const SpanVisitor& visitor) {
  // With both bounds inclusive and the same key, one equal_run call yields both ends of the range
  // in place of two separate bound searches.
  const bool equality = lower && upper && lower->key.size() == upper->key.size() && lower->inclusive &&
                        upper->inclusive && equal_binary(lower->key, upper->key);
  auto each = [&](const LeafRef& leaf) -> Result<bool> {
    const std::uint32_t n = leaf.rows();
    std::uint32_t from = 0;
    std::uint32_t u = n;
    if (equality) {
      QV_TRY(RowRange run, leaf.equal_run(lower->key, 8));
      from = run.start;
      u = run.end;
    } else {
      if (lower) {
        QV_TRY(from, lower->inclusive ? leaf.lower_bound(lower->key) : leaf.upper_bound(lower->key));
      }
      if (upper) {
        QV_TRY(u, upper->inclusive ? leaf.upper_bound(upper->key) : leaf.lower_bound(upper->key));
      }
    }
    const std::uint32_t to = std::min(n, u);
    if (from < to || has_changes(leaf)) {
      const std::uint32_t end = from < to ? to : from;
      QV_TRY(bool more, visitor(leaf, from, end));
      // An upper bound inside the leaf means that later leaves lie beyond the span. With n = 10, u
      // = 7 ends the walk here, while u = 10 goes on to the right sibling.
      return more && u >= n;
    }
    // Nothing in range and no changes: go on only if every row sorts before the span. With n = 10,
    // from = u = 10 moves right, since the span may begin in the next leaf; from = u = 4 stops,
    // since row 4 is already past it. An empty leaf (all zero) is stepped over.
    return u >= n && from >= n;
  };
  std::uint64_t start = 0;
  if (lower) {
    // The leaf the descent reached is read through the descent's own guard;
    // the walk goes on from its right sibling.
    KeyBytes key = encode_key_small(lower->key);
    QV_TRY(LeafGuard at, descend_guard(pool, key.bytes()));
    // Read while the descent's guard is still held; the guard is released at the end of this
    // block, before the walk fetches the sibling.
    start = pool::page::right_of(at.guard.bytes()).value_or(0);
    QV_TRY(bool more, present(pool, at.page, at.guard.bytes(), false, true, each));
    if (!more || start == 0) return {};
  } else {
    QV_TRY(start, first_leaf(pool));
  }
  QV_TRY_VOID(walk_leaves(pool, start, false, true, each));
  return {};
}

// Visits the run of rows equal to the key, which may be a prefix of the key columns and may spread
// over several leaves. The lambda returns true on every path without an error; whether the walk
// continues is carried by go_right, which starts false for each leaf.
Result<void> PagedTree::visit_equal(pool::Pool& pool, std::span<const Datum> key, const SpanVisitor& visitor) {
  KeyBytes encoded = encode_key_small(key);
  QV_TRY(LeafGuard first, descend_guard(pool, encoded.bytes()));
  // The descent's guard is taken over so that the first leaf is not fetched twice. Later leaves
  // find held empty and are fetched, and only those count towards the bound.
  std::optional<pool::PageGuard> held(std::move(first.guard));
  std::uint64_t page = first.page;
  std::uint64_t seen = 0;
  // An uncounted tree has at most as many leaves as the file has pages.
  const std::uint64_t leaves = counted_ ? leaf_count_ : std::max<std::uint64_t>(1, pool.page_count());
  const std::uint64_t bound = tree_detail::sat_add(leaves, 1);
  while (page != 0) {
    if (!held) {
      tree_detail::bump(seen);
      if (seen > bound) return fail(err::corrupt("an equality walk visited more leaves than the tree holds"));
      QV_TRY(pool::PageGuard guard, pool.fetch(page));
      held.emplace(std::move(guard));
    }
    const std::uint64_t right = pool::page::right_of(held->bytes()).value_or(0);
    bool go_right = false;
    auto each = [&](const LeafRef& leaf) -> Result<bool> {
      const std::uint32_t n = leaf.rows();
      QV_TRY(RowRange run, leaf.equal_run(key, 8));
      if (run.start < run.end) {
        QV_TRY(bool more, visitor(leaf, run.start, run.end));
        // Only a run that reaches the leaf's last sorted row can continue in the sibling. With n =
        // 10, a run of 6 to 10 goes right and a run of 6 to 8 ends the walk.
        go_right = more && run.end == n;
        return true;
      }
      // No sorted row matches, but a delta row might, so the visitor gets an empty range at the
      // place where the run would be.
      if (has_changes(leaf)) {
        QV_TRY(bool more, visitor(leaf, run.start, run.start));
        if (!more) return true;
      }
      // A sorted row at run.start is already greater than the key, so no leaf to the right can
      // hold a match.
      if (run.start < n) return true;
      if (leaf.delta_count() == 0) {
        go_right = true;
        return true;
      }
      // All sorted rows are below the key, so the delta rows decide: one above the key proves that
      // the leaf reaches past it and the walk ends. Format 2 offers a key order, so testing the
      // last entry is enough; otherwise each delta row is tested in turn.
      const std::size_t k = std::min(key.size(), key_columns_);
      if (leaf.format2()) {
        QV_TRY(std::vector<std::uint32_t> order, leaf.delta_in_key_order());
        if (!order.empty()) {
          QV_TRY(std::weak_ordering c, leaf.compare_delta_key(order.back(), key.first(k), k));
          if (c > 0) return true;
        }
      } else {
        for (std::uint32_t i = 0; i < leaf.delta_count(); ++i) {
          QV_TRY(std::weak_ordering c, leaf.compare_delta_key(i, key.first(k), k));
          if (c > 0) return true;
        }
      }
      go_right = true;
      return true;
    };
    QV_TRY_VOID(present(pool, page, held->bytes(), false, true, each));
    // Released before the next fetch; the empty optional is also what tells the loop to fetch.
    held.reset();
    if (!go_right) return {};
    page = right;
  }
  return {};
}

// Hands over whole leaves from right to left, starting at the key's leaf or, without a key, at the
// rightmost one. It does not use sibling links for this: the path holds an (interior page, child
// index) pair per level, and the previous leaf is found by stepping back in it.
Result<void> PagedTree::visit_reverse(pool::Pool& pool, std::optional<ByteSpan> key, const LeafVisitor& visitor) {
  DescentPath path;
  std::uint64_t leaf = 0;
  if (key) {
    QV_TRY(Descent d, descend(pool, *key));
    path = std::move(d.path);
    leaf = d.leaf;
  } else {
    std::uint64_t page = root_;
    while (true) {
      std::size_t last = 0;
      {
        QV_TRY(pool::PageGuard guard, pool.fetch(page));
        QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
        if (kind == pool::PageKind::Leaf) break;
        QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
        // count() serves as the index of the last child, so children run from 0 to count()
        // inclusive.
        last = ref.count();
      }
      if (path.size() >= kMaxLevels) return fail(err::corrupt("a rightmost descent walked more than 64 levels"));
      path.emplace_back(page, last);
      QV_TRY(page, child_page(pool, page, last));
    }
    leaf = page;
  }
  std::uint64_t seen = 0;
  const std::uint64_t bound = std::max<std::uint64_t>(1, pool.page_count());
  while (true) {
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
      QV_TRY(bool more, present(pool, leaf, guard.bytes(), false, true, visitor));
      if (!more) return {};
    }
    tree_detail::bump(seen);
    if (seen > bound) return fail(err::corrupt("a reverse walk visited more leaves than exist"));
    while (!path.empty() && path.back().second == 0) path.pop_back();
    // Levels already at child 0 have nothing further left and were popped; an empty path means the
    // leftmost leaf has been visited. For a path of (A, 2), (B, 0), B is dropped, A moves to child
    // 1, and the loop below follows last children from there down to a leaf.
    if (path.empty()) return {};
    path.back().second -= 1;
    QV_TRY(std::uint64_t page, child_page(pool, path.back().first, path.back().second));
    while (true) {
      std::size_t last = 0;
      {
        QV_TRY(pool::PageGuard guard, pool.fetch(page));
        QV_TRY(pool::PageKind kind, pool::page::kind_of(guard.bytes()));
        if (kind == pool::PageKind::Leaf) break;
        QV_TRY(pool::InteriorRef ref, pool::InteriorRef::parse(guard.bytes()));
        last = ref.count();
      }
      // The same limit as in the first descent: it fails once 64 levels are recorded.
      if (path.size() + 1 >= kMaxLevels + 1) return fail(err::corrupt("a left step walked more than 64 levels"));
      path.emplace_back(page, last);
      QV_TRY(page, child_page(pool, page, last));
    }
    leaf = page;
  }
}

// The mirror of visit_span: leaves come from right to left, while the range within a leaf still
// counts upwards. As there, a leaf with changes is shown even with an empty range.
Result<void> PagedTree::visit_span_reverse(pool::Pool& pool, std::optional<SpanBound> lower,
                                           std::optional<SpanBound> upper, const SpanVisitor& visitor) {
  std::optional<ByteVec> from;
  if (upper) {
    from = encode_key(upper->key);
    // Rows equal to an inclusive bound can fill several leaves, and longer keys can begin with its
    // bytes. The 0xFF tail makes the descent key sort after these, so the walk starts at the right
    // end of the run and not in front of it.
    if (upper->inclusive) from->insert(from->end(), 32, 0xFF);
  }
  auto each = [&](const LeafRef& leaf) -> Result<bool> {
    const std::uint32_t n = leaf.rows();
    std::uint32_t end = n;
    std::uint32_t start = 0;
    if (upper) {
      QV_TRY(std::uint32_t u, upper->inclusive ? leaf.upper_bound(upper->key) : leaf.lower_bound(upper->key));
      end = std::min(n, u);
    }
    if (lower) {
      QV_TRY(start, lower->inclusive ? leaf.lower_bound(lower->key) : leaf.upper_bound(lower->key));
    }
    if (start < end || has_changes(leaf)) {
      const std::uint32_t to = start < end ? end : start;
      QV_TRY(bool more, visitor(leaf, start, to));
      // Rows further left can be in the span only if the range starts at row 0; a start of 3 means
      // that row 2 is already below the lower bound.
      return start == 0 && more;
    }
    // Nothing in range: go left only when every row is above the span, as with n = 10 and start =
    // end = 0. With start = end = 4, row 3 is below the lower bound and the walk ends.
    return start == 0 && end == 0;
  };
  if (from) return visit_reverse(pool, ByteSpan(*from), each);
  return visit_reverse(pool, std::nullopt, each);
}

// Builds a descent key that sorts after the encoded prefix and after every longer key whose next
// byte is below 0xFF.
KeyBytes PagedTree::after_prefix(std::span<const Datum> prefix) {
  KeyBytes key = encode_key_small(prefix);
  key.push_back(0xFF);
  return key;
}

// Holds every live row of the tree in memory at once. Rows are turned into owned ones inside the
// visitor, because the leaf view ends with the call.
Result<std::vector<OwnedRow>> PagedTree::rows(pool::Pool& pool) {
  std::vector<OwnedRow> out;
  QV_TRY_VOID(visit_leaves(pool, [&](const LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<Row> live, leaf.live());
    for (const Row& r : live) out.push_back(own(r));
    return true;
  }));
  return out;
}

Result<std::optional<OwnedRow>> PagedTree::row_of(pool::Pool& pool, const LeafRef& leaf, LeafHit hit) const {
  if (hit.kind == LeafHit::Kind::Absent) return std::optional<OwnedRow>();
  return read_row_at(pool, leaf, hit.kind == LeafHit::Kind::Sorted ? Location::Kind::Sorted : Location::Kind::Delta,
                     hit.index);
}

Result<std::optional<OwnedRow>> PagedTree::point(pool::Pool& pool, std::span<const Datum> key) {
  // An integer-keyed tree cannot hold a key of another shape, so the answer is given without a
  // descent, and last_probed_ keeps its earlier value.
  if (form_ == KeyEncoding::Integer && (key.size() != 1 || !key[0].is_integer())) return std::optional<OwnedRow>();
  KeyBytes encoded = encode_key_small(key);
  QV_TRY(LeafGuard at, descend_guard(pool, encoded.bytes()));
  // Set before the lookup, so a miss records its leaf too.
  last_probed_ = at.page;
  QV_TRY(LeafRef parsed, LeafRef::parse(at.guard.bytes()));
  const LeafRef leaf = ordered(parsed);
  QV_TRY(LeafHit hit, hit_in(leaf, key));
  // The row is built as owned datums while the guard in at still holds the page that the leaf view
  // reads from.
  return row_of(pool, leaf, hit);
}

Result<bool> PagedTree::contains(pool::Pool& pool, std::span<const Datum> key) {
  if (form_ == KeyEncoding::Integer && (key.size() != 1 || !key[0].is_integer())) return false;
  KeyBytes encoded = encode_key_small(key);
  QV_TRY(LeafGuard at, descend_guard(pool, encoded.bytes()));
  last_probed_ = at.page;
  QV_TRY(LeafRef parsed, LeafRef::parse(at.guard.bytes()));
  const LeafRef leaf = ordered(parsed);
  QV_TRY(LeafHit hit, hit_in(leaf, key));
  if (hit.kind == LeafHit::Kind::Absent) return false;
  // The values are read and thrown away: a row whose out-of-line values cannot be read makes the
  // call fail, as point would, instead of answering true.
  if (leaf.has_flag(leaf_flag::kExtents)) {
    if (hit.kind == LeafHit::Kind::Sorted) {
      QV_TRY_VOID(read_extents_row(pool, leaf, hit.index));
    } else {
      QV_TRY_VOID(read_extents_delta(pool, leaf, hit.index));
    }
  }
  return true;
}

// The index is a sorted position or a delta number, depending on kind. Tombstones are not
// consulted here, so the caller must already know that the row is live. Only this row's extents
// are read, and they stay in a local that outlives the view pointing at them.
Result<std::optional<OwnedRow>> PagedTree::read_row_at(pool::Pool& pool, const LeafRef& leaf_in, Location::Kind kind,
                                                       std::uint32_t index) const {
  const LeafRef base = ordered(leaf_in);
  OwnedRow row;
  row.reserve(base.columns());
  if (kind == Location::Kind::Sorted) {
    QV_TRY(Extents extents, read_extents_row(pool, base, index));
    const LeafRef leaf = base.with_extents(&extents);
    for (std::size_t c = 0; c < leaf.columns(); ++c) {
      QV_TRY(MiniColumn column, leaf.column(c));
      QV_TRY(Datum d, column.value(index));
      row.push_back(OwnedDatum::from_datum(d));
    }
    return std::optional<OwnedRow>(std::move(row));
  }
  if (kind == Location::Kind::Delta) {
    QV_TRY(Extents extents, read_extents_delta(pool, base, index));
    const LeafRef leaf = base.with_extents(&extents);
    for (std::size_t c = 0; c < leaf.columns(); ++c) {
      QV_TRY(Datum d, leaf.delta_value(index, c));
      row.push_back(OwnedDatum::from_datum(d));
    }
    return std::optional<OwnedRow>(std::move(row));
  }
  return std::optional<OwnedRow>();
}

// Collects references without reading any extent. It goes through all sorted rows and delta rows,
// those marked deleted included, and does not remove duplicates.
Result<std::vector<pool::ExtentRef>> PagedTree::extent_refs(const LeafRef& leaf) const {
  std::vector<pool::ExtentRef> out;
  if (!leaf.has_flag(leaf_flag::kExtents)) return out;
  std::vector<MiniColumn> columns;
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    QV_TRY(MiniColumn column, leaf.column(c));
    columns.push_back(column);
  }
  for (std::uint32_t r = 0; r < leaf.rows(); ++r) {
    for (const MiniColumn& column : columns) {
      // The unchecked form is in order because r stays below leaf.rows().
      if (column.class_unchecked(r) != ValueClass::Extent) continue;
      QV_TRY(pool::ExtentRef ref, column.extent(r));
      out.push_back(ref);
    }
  }
  for (std::uint32_t d = 0; d < leaf.delta_count(); ++d) {
    for (std::size_t c = 0; c < leaf.columns(); ++c) {
      QV_TRY(std::optional<pool::ExtentRef> ref, leaf.delta_extent_at(d, c));
      if (ref) out.push_back(*ref);
    }
  }
  return out;
}

namespace {

Result<void> add_row_extents(pool::Pool& pool, const LeafRef& leaf, std::uint32_t row, Extents& out) {
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    QV_TRY(MiniColumn column, leaf.column(c));
    QV_TRY(ValueClass cls, column.class_at(row));
    if (cls != ValueClass::Extent) continue;
    QV_TRY(pool::ExtentRef ref, column.extent(row));
    QV_TRY(ByteVec bytes, paged::read_extent(pool, ref));
    out.push(row, static_cast<std::uint32_t>(c), std::move(bytes));
  }
  return {};
}

// Filed apart from the sorted rows' values, as the two numberings overlap: row 3 and delta 3 can
// both exist in one leaf.
Result<void> add_delta_extents(pool::Pool& pool, const LeafRef& leaf, std::uint32_t delta, Extents& out) {
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    QV_TRY(std::optional<pool::ExtentRef> ref, leaf.delta_extent_at(delta, c));
    if (!ref) continue;
    QV_TRY(ByteVec bytes, paged::read_extent(pool, *ref));
    out.push_delta(delta, static_cast<std::uint32_t>(c), std::move(bytes));
  }
  return {};
}

}  // namespace

// Loads every out-of-line value of the leaf into memory; the two variants below limit that to one
// row. Without the extents flag all three return an empty set and read nothing.
Result<Extents> PagedTree::read_extents(pool::Pool& pool, const LeafRef& leaf) const {
  Extents out;
  if (!leaf.has_flag(leaf_flag::kExtents)) return out;
  for (std::uint32_t r = 0; r < leaf.rows(); ++r) QV_TRY_VOID(add_row_extents(pool, leaf, r, out));
  for (std::uint32_t d = 0; d < leaf.delta_count(); ++d) QV_TRY_VOID(add_delta_extents(pool, leaf, d, out));
  return out;
}

Result<Extents> PagedTree::read_extents_row(pool::Pool& pool, const LeafRef& leaf, std::uint32_t row) const {
  Extents out;
  if (leaf.has_flag(leaf_flag::kExtents)) QV_TRY_VOID(add_row_extents(pool, leaf, row, out));
  return out;
}

Result<Extents> PagedTree::read_extents_delta(pool::Pool& pool, const LeafRef& leaf, std::uint32_t delta) const {
  Extents out;
  if (leaf.has_flag(leaf_flag::kExtents)) QV_TRY_VOID(add_delta_extents(pool, leaf, delta, out));
  return out;
}

// Returns the leaf repacked without tombstones or delta rows, or nothing when the caller should
// use the stored leaf. The cheap refusals come first, so rows are decoded only once a copy is
// wanted and has room. Copies are kept under page and generation, so a lookup names the state of
// the page it is for.
Result<std::optional<pool::MergedCopy>> PagedTree::merged_copy(pool::Pool& pool, std::uint64_t page,
                                                               const LeafRef& leaf) {
  std::optional<std::uint64_t> generation = pool.generation_of(page);
  if (!generation) return std::optional<pool::MergedCopy>();
  if (std::optional<pool::MergedCopy> kept = pool.merged_copy(page, *generation)) return kept;
  if (!pool.merged_sighting(page, *generation)) return std::optional<pool::MergedCopy>();
  // A copy the pool has no room for would be built, used once and dropped
  // on every request; the leaf as stored serves as well.
  if (!pool.merged_room(page)) return std::optional<pool::MergedCopy>();
  // The builder works from this handle's layout, so a leaf with another number of columns or key
  // columns cannot be repacked by it.
  if (leaf.columns() != layout_.size() || leaf.key_columns() != key_columns_) {
    return std::optional<pool::MergedCopy>();
  }
  QV_TRY(LiveOrder order, leaf.live_order_decoding(leaf.columns()));
  QV_TRY(LiveRows live, std::move(order).materialise());
  QV_TRY(LeafBuilder builder, leaf_builder());
  FlatRows rows(live.datums, live.columns);
  QV_TRY(std::optional<ByteVec> image, builder.pack_all_rows(rows, 0.95));
  // The live rows did not pack into a single page at this fill, which is no error.
  if (!image) return std::optional<pool::MergedCopy>();
  // The builder does not know the leaf's place in the chain or its max_cts, so both are carried
  // over; otherwise a visitor reading them from the copy would see other values than on the stored
  // page.
  QV_TRY_VOID(pool::page::set_right(*image, leaf.right_sibling()));
  QV_TRY_VOID(pool::page::write_u64(*image, leaf_header::kMaxCts, leaf.max_cts()));
  auto shared = std::make_shared<const ByteVec>(std::move(*image));
  pool.keep_merged_copy(page, *generation, shared);
  return std::optional<pool::MergedCopy>(shared);
}

}  // namespace qv::tree
