/*
 * Folds an under-full leaf p into its right neighbour s under one parent q: p receives both
 * leaves' rows, q loses a separator and a child, and s is released. merge_with_right first gathers
 * facts about both leaves and gives up with false while no page has been logged or installed.
 * merged_image_within then builds the joint image without changing either leaf. From there the
 * order is fixed: finish the images, log them, stamp the log position, install p and q, then free
 * s and the old extents.
 */
#include "tree/write/merge.h"

#include <algorithm>

#include "pool/page.h"
#include "tree/errors.h"
#include "tree/split_log.h"
#include "tree/tree.h"
#include "tree/write/split.h"

namespace qv::tree {
namespace {

// The share of a page a merged leaf may fill when p still has live rows: with 8192-byte pages,
// 6144 bytes, leaving a quarter free.
constexpr double kMergeFill = 0.75;

// Plain values copied out of a leaf, so they stay usable after its page guard is gone.
struct LeafFacts {
  std::uint64_t right = 0;
  std::uint64_t max_cts = 0;
  bool extents = false;
  // True when the leaf has delta rows or tombstones, so its used bytes may not tell how large its
  // live rows are once packed.
  bool changes = false;
  std::uint32_t heap_start = 0;
  std::uint32_t delta_start = 0;
  bool under_half = false;
  bool no_live_rows = false;
};

Result<LeafFacts> facts_of(pool::Pool& pool, std::uint64_t page) {
  QV_TRY(pool::PageGuard guard, pool.fetch(page));
  QV_TRY(LeafRef leaf, LeafRef::parse(guard.bytes()));
  LeafFacts f;
  // An unreadable link becomes 0, which merge_with_right takes as having no right neighbour.
  f.right = pool::page::right_of(guard.bytes()).value_or(0);
  f.max_cts = leaf.max_cts();
  f.extents = leaf.has_flag(leaf_flag::kExtents);
  f.changes = leaf.delta_count() > 0 || leaf.has_flag(leaf_flag::kTombstones);
  f.heap_start = leaf.heap_start();
  f.delta_start = leaf.delta_start();
  QV_TRY(f.under_half, leaf.wants_compaction());
  QV_TRY(const std::uint32_t live, leaf.live_rows());
  f.no_live_rows = live == 0;
  return f;
}

}  // namespace

Result<std::optional<MergedImage>> merged_image_within(PagedTree& tree, pool::Database& db, TreeLog& log,
                                                       std::uint64_t left, std::uint64_t right, double fill) {
  pool::Pool& pool = db.pool();
  QV_TRY(LeafFacts lf, facts_of(pool, left));
  QV_TRY(LeafFacts rf, facts_of(pool, right));
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  if (!lf.extents && !rf.extents) {
    std::vector<Datum> datums;
    std::size_t columns = 0;
    // The rows are decoded from copies, so neither page stays held during the pack, and the copies
    // outlive it.
    ByteVec left_copy;
    ByteVec right_copy;
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(left));
      left_copy.assign(guard.bytes().begin(), guard.bytes().end());
    }
    {
      QV_TRY(pool::PageGuard guard, pool.fetch(right));
      right_copy.assign(guard.bytes().begin(), guard.bytes().end());
    }
    QV_TRY(LeafRef lp, LeafRef::parse(left_copy));
    QV_TRY(LeafRef rp, LeafRef::parse(right_copy));
    QV_TRY(LiveOrder lo, tree.ordered(lp).live_order_decoding(lp.columns()));
    QV_TRY(LiveRows ll, std::move(lo).materialise());
    QV_TRY(LiveOrder ro, tree.ordered(rp).live_order_decoding(rp.columns()));
    QV_TRY(LiveRows rl, std::move(ro).materialise());
    // A left leaf that reports no columns leaves the width to the right one.
    columns = ll.columns != 0 ? ll.columns : rl.columns;
    datums = std::move(ll.datums);
    // Appending is enough to keep the tree's order, because the right neighbour's keys all sort
    // above the left's.
    datums.insert(datums.end(), rl.datums.begin(), rl.datums.end());
    PackTiming timing;
    QV_TRY(std::optional<ByteVec> image, builder.pack_all_rows_timed(FlatRows(datums, columns), timing, fill));
    if (!image) return std::optional<MergedImage>();
    return std::optional<MergedImage>(MergedImage{std::move(*image), {}, {}});
  }
  QV_TRY(OwnedRowSet set, owned_rows_of_leaf(tree, pool, left));
  QV_TRY(OwnedRowSet more, owned_rows_of_leaf(tree, pool, right));
  for (std::size_t i = 0; i < more.rows.size(); ++i) {
    set.rows.push_back(std::move(more.rows[i]));
    set.refs.push_back(std::move(more.refs[i]));
  }
  MergedImage out;
  QV_TRY(out.old, extent_refs_of_page(tree, pool, left));
  QV_TRY(std::vector<pool::ExtentRef> old_right, extent_refs_of_page(tree, pool, right));
  out.old.insert(out.old.end(), old_right.begin(), old_right.end());
  OwnedRowList rows(set.rows);
  // Tested before encoding, since the encoder may write extents through the spill: a merge that
  // does not fit returns none with nothing written.
  if (builder.fit(rows, 0, true, fill) < set.rows.size()) return std::optional<MergedImage>();
  const CarriedTable table = carried_table(set);
  Carrying spill(db, log, tree.tree_id(), &table);
  QV_TRY(out.image, builder.encode_rows_with(rows, 0, rows.len(), &spill, nullptr));
  // Kept is every extent the new image relies on, carried over or newly written; old is what the
  // two leaves held. free_unkept needs both.
  out.kept = spill.carried();
  out.kept.insert(out.kept.end(), spill.written().begin(), spill.written().end());
  return std::optional<MergedImage>(std::move(out));
}

Result<bool> merge_with_right(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t p,
                              std::span<const std::uint64_t> path) {
  pool::Pool& pool = db.pool();
  QV_TRY(LeafFacts pf, facts_of(pool, p));
  if (pf.right == 0 || !pf.under_half) return false;
  const std::uint64_t s = pf.right;
  QV_TRY(LeafFacts sf, facts_of(pool, s));
  // A leaf whose every row is deleted takes its neighbour's rows however
  // full that one is (they filled one page already): else a tree deleting
  // its oldest keys in order keeps a dead leaf for each full one beside it.
  const double fill = pf.no_live_rows ? 1.0 : kMergeFill;
  // A cheap refusal before any row is decoded. The gap between delta_start and heap_start counts
  // as free and the rest as used: with 8192-byte pages and a gap of 1000, 7192 exceeds 6144 and
  // the merge is refused. At a fill of 1.0 this never refuses.
  if (!pf.extents && !sf.extents && !sf.changes) {
    const std::uint64_t d = sf.heap_start > sf.delta_start ? sf.heap_start - sf.delta_start : 0;
    const std::uint64_t u = tree.page_size() > d ? tree.page_size() - d : 0;
    const auto budget = static_cast<std::uint64_t>(fill * tree.page_size());
    if (u > budget) return false;
  }
  if (path.empty()) return false;
  const std::uint64_t q = path.back();
  QV_TRY(split_log::InteriorContents parent, split_log::read_interior(pool, q));
  auto at = std::find(parent.children.begin(), parent.children.end(), p);
  if (at == parent.children.end()) return false;
  const auto j = static_cast<std::size_t>(at - parent.children.begin());
  // A right neighbour under another parent is left alone, as only q is rewritten here.
  if (j + 1 >= parent.children.size() || parent.children[j + 1] != s) return false;
  if (parent.keys.empty()) return false;
  // Only the root, where the path has one page, may drop to a single child without separators.
  if (parent.keys.size() == 1 && path.size() > 1) return false;
  QV_TRY(std::optional<MergedImage> merged, merged_image_within(tree, db, log, p, s, fill));
  if (!merged) return false;
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  // The link and the newest max_cts go in before logging, so that the logged image has them.
  QV_TRY_VOID(pool::page::set_right(merged->image, sf.right));
  QV_TRY_VOID(pool::page::write_u64(merged->image, leaf_header::kMaxCts, std::max(pf.max_cts, sf.max_cts)));
  // Separator j stands between children j and j + 1: with children A, p, s, B and j = 1, the
  // second key and s go, leaving A, p, B and two keys.
  parent.keys.erase(parent.keys.begin() + static_cast<std::ptrdiff_t>(j));
  parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(j + 1));
  QV_TRY(std::optional<ByteVec> parent_image, split_log::build_interior(tree.page_size(), tree.tree_id(), parent));
  if (!parent_image) return fail(err::corrupt("a parent grew when it lost a separator"));
  QV_TRY(ByteVec empty, builder.encode_empty());
  wal::SplitImages record{tree.tree_id(), p, s, q, merged->image, empty, *parent_image, true};
  // The record comes before both installs, and its position can be stamped into the images only
  // once the log has returned it.
  QV_TRY(std::uint64_t lsn, log.log_body(record));
  QV_TRY_VOID(pool::page::set_lsn(merged->image, lsn));
  QV_TRY_VOID(pool::page::set_lsn(*parent_image, lsn));
  QV_TRY_VOID(db.install(p, merged->image));
  QV_TRY_VOID(db.install(q, *parent_image));
  // The installed p and q no longer point to s, so it can now be given up.
  QV_TRY_VOID(log.log_body(wal::PageFreed{s}));
  QV_TRY_VOID(db.release(s, 1));
  QV_TRY_VOID(free_unkept(db, log, merged->old, merged->kept));
  tree.note_leaf_count(-1);
  tree_detail::bump(tree.counters_mut().merges);
  return true;
}

}  // namespace qv::tree
