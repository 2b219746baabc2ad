/*
 * Counts a leaf's tombstoned rows that hold out-of-line values and, past a threshold, encodes the
 * leaf afresh from its live rows and frees the extents the new image no longer uses. The page is
 * first examined under a guard, the new image is then built in memory, and the old extents are
 * freed only once that image is installed. An early return leaves the leaf as it was.
 */
#include "tree/write/tombstoned_values.h"

#include "pool/page.h"
#include "tree/tree.h"
#include "tree/write/compact.h"
#include "tree/write/split.h"

namespace qv::tree {
namespace {

// The leaf's tombstoned rows that hold a value out of line.
Result<std::uint32_t> tombstoned_with_values(const LeafRef& leaf) {
  if (!leaf.has_flag(leaf_flag::kExtents) || !leaf.has_flag(leaf_flag::kTombstones)) return 0u;
  std::vector<MiniColumn> columns;
  for (std::size_t c = 0; c < leaf.columns(); ++c) {
    QV_TRY(MiniColumn column, leaf.column(c));
    columns.push_back(column);
  }
  std::uint32_t count = 0;
  for (std::uint32_t r = 0; r < leaf.rows(); ++r) {
    QV_TRY(bool dead, leaf.is_tombstoned(r));
    if (!dead) continue;
    for (const MiniColumn& column : columns) {
      QV_TRY(ValueClass cls, column.class_at(r));
      if (cls == ValueClass::Extent) {
        ++count;
        // A row counts once, however many of its columns are out of line.
        break;
      }
    }
  }
  return count;
}

}  // namespace

Result<void> give_back_tombstoned_values(PagedTree& tree, pool::Database& db, TreeLog& log, std::uint64_t leaf) {
  pool::Pool& pool = db.pool();
  std::uint64_t right = 0;
  std::uint64_t max_cts = 0;
  {
    QV_TRY(pool::PageGuard guard, pool.fetch(leaf));
    QV_TRY(LeafRef parsed, LeafRef::parse(guard.bytes()));
    QV_TRY(std::uint32_t held, tombstoned_with_values(parsed));
    // Exactly 8 such rows are still left alone; the ninth brings on the rewrite.
    if (held <= kTombstonedValuesKept) return {};
    right = pool::page::right_of(guard.bytes()).value_or(0);
    max_cts = pool::page::read_u64(guard.bytes(), leaf_header::kMaxCts).value_or(0);
  }
  QV_TRY(OwnedRowSet set, owned_rows_of_leaf(tree, pool, leaf));
  // Gathered while the old page is still in place, since the install replaces the image these
  // references are read from.
  QV_TRY(std::vector<pool::ExtentRef> old, extent_refs_of_page(tree, pool, leaf));
  QV_TRY(LeafBuilder builder, tree.leaf_builder());
  ByteVec image;
  std::vector<pool::ExtentRef> kept;
  if (set.rows.empty()) {
    QV_TRY(image, builder.encode_empty());
  } else {
    OwnedRowList rows(set.rows);
    // The live rows were in the page with the tombstoned ones: they fit it alone.
    if (builder.fit(rows, 0, true, 1.0) < set.rows.size()) return {};
    // Every value out of line is carried over where it is: the encoding writes none.
    const CarriedTable table = carried_table(set);
    Carrying spill(db, log, tree.tree_id(), &table);
    QV_TRY(image, builder.encode_rows_with(rows, 0, rows.len(), &spill, nullptr));
    // Whatever the new image refers to must be listed here, or free_unkept would free values of
    // live rows.
    kept = spill.carried();
    kept.insert(kept.end(), spill.written().begin(), spill.written().end());
  }
  QV_TRY_VOID(install_compacted(tree, db, log, leaf, std::move(image), right, max_cts, false));
  return free_unkept(db, log, old, kept);
}

}  // namespace qv::tree
