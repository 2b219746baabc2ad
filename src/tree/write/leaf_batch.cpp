#include "tree/write/leaf_batch.h"

#include <algorithm>
#include <compare>
#include <optional>

#include "pool/page.h"
#include "tree/mutate.h"
#include "tree/image_tree.h"
#include "tree/tree.h"
#include "tree/write/compact.h"
#include "tree/write/merge.h"
#include "tree/write/split.h"

namespace qv::tree {
namespace {

constexpr double kPackFill = 0.95;
constexpr double kSplitFill = 0.5;

bool bytes_below(ByteSpan a, ByteSpan b) { return std::ranges::lexicographical_compare(a, b); }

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
    return leaf::compare::compare_rows_under(a, b, columns, tree.key_collations(), tree.key_order());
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
  QV_TRY(LiveRows live, std::move(live_order).materialise());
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
  std::size_t removing = 0;
  while (removing < removed.size() && belongs(removed[removing])) ++removing;
  std::size_t putting = 0;
  while (putting < put.size() && belongs(put[putting])) ++putting;

  // One pass over the live rows: new entries placed before the first row
  // above them, removed rows left out (a new entry equal to a removed row
  // goes back in as new; one equal to a kept row is already there).
  std::vector<std::size_t> taken_out;  // live rows removed
  std::size_t last_taken_at = 0;       // the place in `removed` of the last of them
  std::vector<std::size_t> fresh;      // put entries the leaf did not hold
  std::vector<Datum> merged;
  merged.reserve(live.datums.size() + putting * columns);
  std::size_t r = 0;
  std::size_t p = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const Datum> row = live_row(i);
    std::weak_ordering to_put = std::weak_ordering::greater;
    while (p < putting) {
      if (put[p].size() != columns) return none;
      to_put = order(put[p], row);
      if (to_put >= 0) break;
      merged.insert(merged.end(), put[p].begin(), put[p].end());
      fresh.push_back(p++);
    }
    std::weak_ordering to_remove = std::weak_ordering::greater;
    while (r < removing && (to_remove = order(removed[r], row)) < 0) ++r;
    const bool equal_put = p < putting && to_put == 0;
    if (r < removing && to_remove == 0) {
      taken_out.push_back(i);
      last_taken_at = r++;
      if (!equal_put) continue;
      merged.insert(merged.end(), put[p].begin(), put[p].end());
      fresh.push_back(p++);
      continue;
    }
    if (equal_put) ++p;
    merged.insert(merged.end(), row.begin(), row.end());
  }
  for (; p < putting; ++p) {
    if (put[p].size() != columns) return none;
    merged.insert(merged.end(), put[p].begin(), put[p].end());
    fresh.push_back(p);
  }
  LeafBatchProgress progress{removing, putting};
  if (taken_out.empty() && fresh.empty()) return progress;
  if (merged.empty()) {
    // Every row goes: all but the last here, the last by the caller's
    // single-entry delete, which merges the emptied leaf away.
    if (taken_out.size() < 2) return none;
    const std::span<const Datum> last = live_row(taken_out.back());
    taken_out.pop_back();
    merged.assign(last.begin(), last.end());
    progress = {last_taken_at, 0};
  }
  const std::size_t rows_after = merged.size() / columns;

  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  const FlatRows rows(merged, columns);
  PackTiming timing;
  QV_TRY(std::optional<ByteVec> image, builder.pack_all_rows_timed(rows, timing, kPackFill));
  tree_detail::add_time(tree.counters_mut().fitting_time, timing.fitting);
  tree_detail::add_time(tree.counters_mut().encoding_time, timing.encoding);
  if (!image) {
    // Checked before anything is registered: the rows must split in two.
    if (rows_after < 2) return none;
    QV_TRY(std::size_t at, split_point(builder, rows, rows_after, kSplitFill));
    if (builder.fit(rows, at, true, 1.0) < rows_after - at) return none;
  }

  if (log.is_logging()) {
    log.expect_undo(taken_out.size() + fresh.size());
    for (std::size_t i : taken_out) QV_TRY_VOID(log.undo(tree.tree_id(), live_row(i), datum::own_row(live_row(i))));
    for (std::size_t f : fresh) QV_TRY_VOID(log.undo(tree.tree_id(), put[f], std::nullopt));
  }
  if (image) {
    QV_TRY_VOID(replace_leaf_image(tree, pool, log, leaf, *image, view, before));
  } else {
    OwnedRowSet set;
    set.rows.reserve(rows_after);
    for (std::size_t i = 0; i < rows_after; ++i) {
      set.rows.push_back(datum::own_row(std::span<const Datum>(merged).subspan(i * columns, columns)));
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
