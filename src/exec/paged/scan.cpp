/*
 * Turns tree leaves into batches and feeds them to a sink in leaf order. with_leaf_batch builds
 * one batch for a leaf and hands it to a callback, while scan calls it for each leaf until the
 * sink asks to stop. A leaf with no changes pending is read as stored; any other is read through
 * its live order.
 */
#include "exec/paged/scan.h"

#include "exec/paged/leaf_vectors.h"

namespace qv::exec::paged {
namespace {

bool wanted(const ScanOptions& options, std::uint64_t column) {
  // The mask has bits for columns 0 to 63 only, so later ones are always read, and the test on the
  // left keeps the shift in range. Mask 5 reads columns 0 and 2 but not 1.
  return column >= 64 || (options.mask >> column & 1) != 0;
}

}  // namespace

Result<bool> with_leaf_batch(const tree::LeafRef& leaf, const ScanOptions& options,
                             const std::function<Result<bool>(const Batch&)>& push) {
  const std::uint64_t width = options.width;
  const bool clean = leaf.delta_count() == 0 && !leaf.has_flag(tree::leaf_flag::kTombstones);
  Batch batch;
  batch.columns.reserve(width);
  if (clean) {
    batch.rows = leaf.rows();
    if (batch.rows == 0) return false;
    const std::vector<std::uint64_t> output = all_columns(width);
    QV_TRY(batch.columns, leaf_vectors(leaf, output, options.mask));
    return push(batch);
  }
  QV_TRY(tree::LiveOrder order, leaf.live_order());
  const std::size_t rows = order.size();
  if (rows == 0) return false;
  // The batch's vectors borrow from these lists, so the batch is good only until push returns.
  std::vector<std::vector<Datum>> columns(width);
  for (std::uint64_t c = 0; c < width; ++c) {
    // Columns the leaf lacks or the mask leaves out become constant NULLs, which keeps every later
    // column at its own position.
    if (c >= leaf.columns() || !wanted(options, c)) {
      batch.columns.push_back(Vector::constant(Datum::null()));
      continue;
    }
    columns[c].reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      QV_TRY(Datum d, order.value(r, static_cast<std::size_t>(c)));
      columns[c].push_back(d);
    }
    batch.columns.push_back(Vector::values(columns[c]));
  }
  batch.rows = rows;
  return push(batch);
}

Result<bool> scan(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options, ops::collect::Sink& sink) {
  bool stopped = false;
  QV_TRY_VOID(tree.visit_leaves(pool, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(bool stop, with_leaf_batch(leaf, options, [&](const Batch& b) { return sink.push(b); }));
    stopped = stop;
    // The visitor answers whether to go on, the opposite of the sink's answer.
    return !stop;
  }));
  return stopped;
}

}  // namespace qv::exec::paged
