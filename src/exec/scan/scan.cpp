/*
 * Feeds a sink one batch per tree leaf that has live rows, by the cheapest route the options
 * allow. When no column is asked for, only live row counts are read; otherwise a leaf's batch
 * comes from its stored vectors if it has no pending changes, or from its live order if it has.
 * The sink's wish to stop becomes the function's true result, and the visitor returns its negation
 * to end the walk.
 */
#include "exec/scan/scan.h"

#include "base/budget.h"
#include "exec/scan/leaf_vectors.h"

namespace qv::exec::paged {
namespace {

// The mask has 64 bits, so a column from 64 on cannot be left out.
bool wanted(const ScanOptions& options, std::uint64_t column) {
  return column >= 64 || (options.mask >> column & 1) != 0;
}

bool reads_no_column(const ScanOptions& options) {
  if (options.width > 64) return false;
  // A shift by 64 is undefined, hence the separate case for full width. With width 3, all is
  // 0b111, so a mask of 0b1000 asks for nothing; width 0 gives 0 and also counts.
  const std::uint64_t all = options.width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << options.width) - 1;
  return (options.mask & all) == 0;
}

// A scan that carries no column (a count of rows): each leaf gives only its
// number of live rows, in one batch of NULL constants made once.
Result<bool> count_rows(tree::PagedTree& tree, pool::Pool& pool, const ScanOptions& options,
                        ops::collect::Sink& sink) {
  Batch batch;
  batch.columns.assign(options.width, Vector::constant(Datum::null()));
  bool stopped = false;
  QV_TRY_VOID(tree.visit_leaf_counts(pool, [&](std::uint64_t live_rows) -> Result<bool> {
    QV_TRY_VOID(budget::check());  // cancelled or past its time: once per leaf
    batch.rows = live_rows;
    if (batch.rows == 0) return true;
    QV_TRY(bool stop, sink.push(batch));
    stopped = stop;
    return !stop;
  }));
  return stopped;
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
    // False means that no stop was asked for, so a walk goes on past an empty leaf.
    if (batch.rows == 0) return false;
    const std::vector<std::uint64_t> output = all_columns(width);
    QV_TRY(batch.columns, leaf_vectors(leaf, output, options.mask));
    return push(batch);
  }
  QV_TRY(tree::LiveOrder order, leaf.live_order());
  const std::size_t rows = order.size();
  if (rows == 0) return false;
  std::vector<std::vector<Datum>> columns(width);
  for (std::uint64_t c = 0; c < width; ++c) {
    // An absent or unwanted column still gets a placeholder, so that batch positions keep matching
    // tree columns.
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
  if (reads_no_column(options)) return count_rows(tree, pool, options, sink);
  bool stopped = false;
  QV_TRY_VOID(tree.visit_leaves(pool, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY_VOID(budget::check());  // cancelled or past its time: once per leaf
    QV_TRY(bool stop, with_leaf_batch(leaf, options, [&](const Batch& b) { return sink.push(b); }));
    stopped = stop;
    return !stop;
  }));
  return stopped;
}

}  // namespace qv::exec::paged
