/*
 * Walks the tree leaf by leaf and hands the sink batches by one of two routes, chosen per leaf:
 * lending the stored columns, or first collecting the leaf's live rows. Both routes return true as
 * soon as the sink asks to stop, and table_scan passes that on without visiting another leaf. The
 * sink is not finished here, so that is left to the caller.
 */
#include "exec/scan/memory_scan.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace qv::exec::scan {
namespace {

// All the conditions must hold, because push_in_place selects every slot from 0 to rows() - 1 and
// takes values straight from the mini-columns, with no step that drops a row or adds one.
bool reads_in_place(const tree::LeafRef& leaf) {
  using namespace tree::leaf_flag;
  return leaf.delta_count() == 0 && !leaf.has_flag(kExceptions) && !leaf.has_flag(kTombstones) &&
         !leaf.has_flag(kExtents);
}

// A clean leaf: its mini-columns, lent chunk by chunk through a selection of consecutive slots.
Result<bool> push_in_place(const tree::LeafRef& leaf, std::span<const std::uint64_t> columns,
                           ops::collect::Sink& sink, std::vector<std::uint32_t>& slots) {
  const std::uint32_t rows = leaf.rows();
  Batch batch;
  // The vectors span the whole leaf, so this stays the leaf's count and the selection alone
  // narrows each push: 5000 rows go out as slots 0 to 2047, 2048 to 4095 and 4096 to 4999.
  batch.rows = rows;
  for (const std::uint64_t c : columns) {
    if (c >= leaf.columns()) {
      batch.columns.push_back(Vector::constant(Datum::null()));
      continue;
    }
    QV_TRY(tree::MiniColumn column, leaf.column(static_cast<std::size_t>(c)));
    batch.columns.push_back(Vector::from_column(column, leaf.page()));
  }
  for (std::uint32_t start = 0; start < rows; start += kChunkRows) {
    const std::uint32_t n = std::min(kChunkRows, rows - start);
    slots.resize(n);
    std::iota(slots.begin(), slots.end(), start);
    batch.selection = std::span<const std::uint32_t>(slots);
    // A leaf that fits in one chunk is pushed whole, with no selection.
    if (start == 0 && n == rows) batch.selection.reset();
    QV_TRY(bool stop, sink.push(batch));
    if (stop) return true;
  }
  return false;
}

// Any other leaf: its live rows, copied into value vectors chunk by chunk.
Result<bool> push_live(const tree::LeafRef& leaf, std::span<const std::uint64_t> columns, ops::collect::Sink& sink) {
  QV_TRY(std::vector<tree::Row> live, leaf.live());
  std::vector<std::vector<Datum>> values(columns.size());
  for (std::size_t start = 0; start < live.size(); start += kChunkRows) {
    const std::size_t n = std::min<std::size_t>(kChunkRows, live.size() - start);
    Batch batch;
    batch.rows = n;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      values[i].clear();
      for (std::size_t r = start; r < start + n; ++r)
        values[i].push_back(columns[i] < live[r].size() ? live[r][columns[i]] : Datum::null());
      batch.columns.push_back(Vector::values(values[i]));
    }
    QV_TRY(bool stop, sink.push(batch));
    if (stop) return true;
  }
  return false;
}

}  // namespace

Result<bool> table_scan(const tree::Tree& tree, std::span<const std::uint64_t> columns, ops::collect::Sink& sink) {
  tree::ScanCursor cursor(tree);
  std::vector<std::uint32_t> slots;
  while (true) {
    QV_TRY(std::optional<tree::LeafRef> leaf, cursor.next_leaf());
    if (!leaf) return false;
    // A leaf without sorted rows may still hold delta rows, so it is skipped only when both counts
    // are zero.
    if (leaf->rows() == 0 && leaf->delta_count() == 0) continue;
    QV_TRY(bool stop, reads_in_place(*leaf) ? push_in_place(*leaf, columns, sink, slots) : push_live(*leaf, columns, sink));
    if (stop) return true;
  }
}

}  // namespace qv::exec::scan
