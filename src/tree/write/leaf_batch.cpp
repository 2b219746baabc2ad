#include "tree/write/leaf_batch.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/page.h"
#include "tree/datum.h"
#include "tree/image_tree.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/removed_rows.h"
#include "tree/tree.h"
#include "tree/types.h"
#include "tree/write/compact.h"
#include "tree/write/merge.h"
#include "tree/write/split.h"

namespace qv::tree {
namespace {

// The first place from `from` on, before `end`, where `holds` is false, for a
// test that is true on a prefix of the places and false from there on:
// galloping from `from` (places from, from + 2, from + 6, ...), then halving.
template <class Holds>
std::size_t end_of_prefix(std::size_t from, std::size_t end, const Holds& holds) {
  std::size_t lo = from;  // `holds` is true before lo
  std::size_t hi = end;   // and false at hi (when within)
  for (std::size_t step = 1; lo < hi; step *= 2) {
    const std::size_t probe = std::min(hi, lo + step) - 1;
    if (!holds(probe)) {
      hi = probe;
      break;
    }
    lo = probe + 1;
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (holds(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

constexpr double kPackFill = 0.95;
constexpr double kSplitFill = 0.5;

bool bytes_below(ByteSpan a, ByteSpan b) { return std::ranges::lexicographical_compare(a, b); }

// Two rows under the tree's key order over their first n columns (and the
// shorter row): two integers compare without a collation looked up.
std::weak_ordering order_under(std::span<const Datum> a, std::span<const Datum> b, std::size_t n,
                               std::span<const Collation> collations, std::span<const std::uint8_t> sort_orders) {
  const std::size_t m = std::min({n, a.size(), b.size()});
  for (std::size_t i = 0; i < m; ++i) {
    const bool desc = i < sort_orders.size() && sort_orders[i] == 1;
    std::weak_ordering o = std::weak_ordering::equivalent;
    if (a[i].is_integer() && b[i].is_integer()) {
      o = a[i].as_integer() <=> b[i].as_integer();
      if (desc) o = 0 <=> o;
    } else {
      const std::optional<Collation> c = i < collations.size() ? std::optional<Collation>(collations[i]) : std::nullopt;
      o = leaf::compare::compare_datums(a[i], b[i], c, desc);
    }
    if (o != 0) return o;
  }
  return std::weak_ordering::equivalent;
}

// The rows of a rebuilt leaf for the encoder: each the start of its
// datums, a live row's in the leaf's decoded rows or an entry's own, so that
// no row is copied to put them in order.
class RowStarts final : public Rows {
 public:
  RowStarts(std::span<const Datum* const> rows, std::size_t columns) : rows_(rows), columns_(columns) {}
  std::size_t len() const override { return rows_.size(); }
  Datum value(std::size_t row, std::size_t column) const override {
    return row < rows_.size() && column < columns_ ? rows_[row][column] : Datum::null();
  }

 private:
  std::span<const Datum* const> rows_;
  std::size_t columns_;
};

// The leaf's new rows written over its own, slot by slot on a copy of the
// page, for a change that keeps the number of rows (as many entries put as
// taken out) in a leaf that marks no row removed: each live row whose values
// differ from the new row at its place takes the new values, so the rows stay
// in the tree's order and the leaf keeps its encoding. None when a changed
// row is a delta row or a slot refuses its value (a null, a value of another
// type than the column's, an integer past the column's frame, a text the heap
// has no room for).
Result<std::optional<ByteVec>> rewritten_in_place(const LeafRef& view, ByteSpan page, const LiveOrder& order,
                                                  const LiveRows& live, std::span<const Datum* const> merged) {
  using Rewrite = std::optional<ByteVec>;
  const std::size_t columns = live.columns;
  if (view.has_flag(leaf_flag::kTombstones) || merged.size() != live.size() || order.size() != live.size())
    return Rewrite();
  ByteVec image(page.begin(), page.end());
  QV_TRY(SlotWriter writer, SlotWriter::over(image));
  std::optional<Datum> first;  // the first sorted row's leading value, when it changes
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const Datum* now = live.datums.data() + i * columns;
    if (merged[i] == now) continue;
    const LivePos at = order.order()[i];
    for (std::size_t c = 0; c < columns; ++c) {
      const Datum& value = merged[i][c];
      if (value == now[c]) continue;
      if (at.kind != kSortedRow) return Rewrite();
      // A slot takes only a value of its column's type, as a packed leaf
      // stores it (a column of reals takes an integer as a real).
      QV_TRY(bool written, writer.update_slot(c, at.index, value));
      if (!written) return Rewrite();
      if (at.index == 0 && c == 0) first = value;
    }
  }
  if (first) {
    // The header names the first sorted row's leading integer, as a packed leaf's does.
    const std::uint64_t key = first->is_integer() ? static_cast<std::uint64_t>(first->as_integer()) : 0;
    QV_TRY_VOID(pool::page::write_u64(image, leaf_header::kFirstKey, key));
  }
  return Rewrite(std::move(image));
}

}  // namespace

bool key_before(const PagedTree& tree, std::span<const Datum> a, std::span<const Datum> b) {
  return leaf::compare::compare_rows_under(a, b, tree.key_columns(), tree.key_collations(), tree.key_order()) < 0;
}

Result<LeafBatchProgress> change_entries_in_leaf(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                 std::span<const std::vector<Datum>> removed,
                                                 std::span<const std::vector<Datum>> put) {
  const LeafBatchProgress none;
  if (removed.empty() && put.empty()) return none;
  const std::size_t columns = tree.column_count();
  if (tree.key_columns() != columns) return none;
  auto order = [&](std::span<const Datum> a, std::span<const Datum> b) {
    return order_under(a, b, columns, tree.key_collations(), tree.key_order());
  };
  const bool removal_first = !removed.empty() && (put.empty() || order(removed.front(), put.front()) <= 0);
  const std::span<const Datum> first = removal_first ? removed.front() : put.front();
  pool::Pool& pool = db.pool();
  const ByteVec encoded = tree.encode_key(first);
  QV_TRY(WriteDescent descent, tree.descend_for_write(pool, encoded));
  const std::uint64_t leaf = descent.leaf;
  ByteVec before;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    before.assign(guard.bytes().begin(), guard.bytes().end());
  }
  QV_TRY(LeafRef parsed, LeafRef::parse(before));
  const LeafRef view = tree.ordered(parsed);
  if (view.has_flag(leaf_flag::kExtents) || view.columns() != columns) return none;
  // The leaf's upper fence, when the descent left it in the leaf-range cache
  // (with the leaf's right neighbour unchanged since, as no split came between).
  const LeafRangeEntry* range = tree.cached_range_for(encoded);
  const bool fenced = range && range->leaf == leaf && range->right == view.right_sibling();
  QV_TRY(LiveOrder live_order, view.live_order_decoding(columns));
  QV_TRY(const LiveRows live, live_order.materialise());
  const std::size_t n = live.size();
  auto live_row = [&](std::size_t i) { return std::span<const Datum>(live.datums).subspan(i * columns, columns); };

  // An entry belongs to this leaf when it sorts below the leaf's upper fence
  // (the rightmost leaf has none), or without a known fence when it sorts at
  // or below its last live row; the first entry belongs by the descent.
  auto belongs = [&](std::span<const Datum> key) {
    if (key.data() == first.data()) return true;
    if (fenced) return !range->has_high || bytes_below(tree.encode_key_small(key).bytes(), range->high);
    return n > 0 && order(key, live_row(n - 1)) <= 0;
  };
  // A run is in the tree's order, so the entries that belong are a prefix of
  // it: a window holds many leaves' entries, and a test against the fence
  // encodes the entry's key.
  auto belonging = [&](std::span<const std::vector<Datum>> run) {
    return end_of_prefix(0, run.size(), [&](std::size_t i) { return belongs(run[i]); });
  };
  const std::size_t removing = belonging(removed);
  const std::size_t putting = belonging(put);
  for (std::size_t p = 0; p < putting; ++p)
    if (put[p].size() != columns) return none;

  // The first live row at or from `from` that does not sort below the key:
  // entries are few and spread, the rows between them many.
  auto first_not_below = [&](std::span<const Datum> key, std::size_t from) {
    return end_of_prefix(from, n, [&](std::size_t i) { return order(live_row(i), key) < 0; });
  };

  // The entries in the tree's order (a removal before an equal put), each
  // placed among the live rows: the rows below it are kept, a removed row
  // is left out, a new entry goes before the first row above it (one equal
  // to a removed row goes back in as new; one equal to a kept row is there
  // already).
  std::vector<std::uint32_t> taken_out;  // live rows removed
  std::size_t last_taken_at = 0;         // the place in `removed` of the last of them
  std::vector<std::size_t> fresh;        // put entries the leaf did not hold
  std::vector<const Datum*> merged;      // the rows of the new leaf, in order
  merged.reserve(n + putting);
  auto keep_until = [&](std::size_t& cursor, std::size_t to) {
    for (; cursor < to; ++cursor) merged.push_back(live_row(cursor).data());
  };
  std::size_t cursor = 0;
  std::size_t r = 0;
  std::size_t p = 0;
  while (r < removing || p < putting) {
    const bool removal = r < removing && (p >= putting || order(removed[r], put[p]) <= 0);
    const std::span<const Datum> key = removal ? removed[r] : put[p];
    const std::size_t at = first_not_below(key, cursor);
    keep_until(cursor, at);
    const bool equal = at < n && order(key, live_row(at)) == 0;
    if (removal) {
      if (equal) {
        taken_out.push_back(static_cast<std::uint32_t>(at));
        last_taken_at = r;
        ++cursor;
      }
      ++r;
      continue;
    }
    if (!equal) {
      merged.push_back(put[p].data());
      fresh.push_back(p);
    }
    ++p;
  }
  keep_until(cursor, n);
  LeafBatchProgress progress{removing, putting};
  if (taken_out.empty() && fresh.empty()) return progress;
  if (merged.empty()) {
    // Every row goes: all but the last here, the last by the caller's
    // single-entry delete, which merges the emptied leaf away.
    if (taken_out.size() < 2) return none;
    merged.push_back(live_row(taken_out.back()).data());
    taken_out.pop_back();
    progress = {last_taken_at, 0};
  }
  const std::size_t rows_after = merged.size();

  // A log whose records nobody reads back takes the leaf changed in place
  // where it can be; a kept record carries the leaf packed afresh.
  std::optional<ByteVec> image;
  if (!log.keeps_records()) {
    QV_TRY(image, rewritten_in_place(view, before, live_order, live, merged));
  }
  if (!image) {
    const RowStarts rows(merged, columns);
    QV_TRY(LeafBuilder builder, tree.leaf_builder());
    PackTiming timing;
    QV_TRY(image, builder.pack_all_rows_timed(rows, timing, kPackFill));
    tree_detail::add_time(tree.counters_mut().fitting_time, timing.fitting);
    tree_detail::add_time(tree.counters_mut().encoding_time, timing.encoding);
    if (!image) {
      // Checked before anything is registered: the rows must split in two.
      if (rows_after < 2) return none;
      QV_TRY(std::size_t at, split_point(builder, rows, rows_after, kSplitFill));
      if (builder.fit(rows, at, true, 1.0) < rows_after - at) return none;
    }
  }

  if (log.is_logging()) {
    log.expect_undo(taken_out.size() + fresh.size());
    // The rows taken out are one undo entry of their packed values (each
    // row its own key); the new entries each leave only their key to remove.
    if (!taken_out.empty()) {
      RemovedRows gone;
      gone.reserve(taken_out.size() * columns * 20, taken_out.size());
      for (std::uint32_t i : taken_out) gone.add_row(live_row(i), live_row(i));
      QV_TRY_VOID(log.undo_removed(tree.tree_id(), gone));
    }
    for (std::size_t f : fresh) QV_TRY_VOID(log.undo(tree.tree_id(), put[f], std::nullopt));
  }
  if (image) {
    QV_TRY_VOID(replace_leaf_image(tree, pool, log, leaf, *image, view, before));
  } else {
    OwnedRowSet set;
    set.rows.reserve(rows_after);
    for (const Datum* row : merged) {
      set.rows.push_back(datum::own_row(std::span<const Datum>(row, columns)));
      set.refs.emplace_back();
    }
    QV_TRY(std::vector<pool::ExtentRef> unused,
           split_row_set(tree, db, log, leaf, kSplitFill, descent.path, set, false));
    (void)unused;
  }
  tree_detail::bump(tree.counters_mut().writes, fresh.size());
  tree_detail::bump(tree.counters_mut().deletes, taken_out.size());
  tree.add_rows(static_cast<std::int64_t>(fresh.size()) - static_cast<std::int64_t>(taken_out.size()));

  if (image) {
    // The image written is the leaf as it stands now (but for its stamp).
    QV_TRY(LeafRef now, LeafRef::parse(*image));
    QV_TRY(bool wants, now.wants_compaction());
    if (wants) {
      QV_TRY(WriteDescent again, tree.descend_for_write(pool, encoded));
      QV_TRY(bool joined, merge_with_right(tree, db, log, again.leaf, again.path));
      (void)joined;
    }
  }
  return progress;
}

}  // namespace qv::tree
