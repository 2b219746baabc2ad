/*
 * Collects batches as owned rows and replays them into a sink. absorb fills a RowStore, and every
 * replay goes through emit_any_rows, which picks the way to push by whether the rows have columns.
 * Materialize ties the two together, absorbing in push and draining in finish.
 */
#include "exec/join/store.h"

#include <algorithm>

#include "base/budget.h"

namespace qv::exec::join::store {

Result<void> RowStore::absorb(const Batch& batch) {
  QV_TRY_VOID(budget::materialise(batch::batch_bytes(batch)));
  const std::uint64_t n = batch.logical_rows();
  // Grows by doubling: reserving the exact size for every batch would move
  // the whole store once a batch.
  if (rows_.capacity() < rows_.size() + n) rows_.reserve(std::max(rows_.size() + n, 2 * rows_.capacity()));
  if (batch.columns.empty()) {
    rows_.resize(rows_.size() + n);
    return {};
  }
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    rows_.push_back(std::move(row));
  }
  return {};
}

Result<bool> emit_any_rows(std::span<const OwnedRow> rows, ops::collect::Sink& next) {
  if (rows.empty()) return false;
  // The first row decides for the whole list, so rows with and without columns must not be mixed.
  if (rows.front().empty()) return ops::collect::push_zero_width(rows.size(), next);
  return ops::collect::emit_rows(rows, next);
}

Result<bool> RowStore::drain_into(ops::collect::Sink& next) {
  // The rows move to a local that outlives the push, and the store is already empty while next
  // runs.
  const RowSet rows = take();
  return emit_any_rows(rows, next);
}

Result<bool> ValuesScan::run_without_finish(ops::collect::Sink& next) const { return emit_any_rows(rows_, next); }

Result<void> ValuesScan::run(ops::collect::Sink& next) const {
  QV_TRY(bool stopped, run_without_finish(next));
  (void)stopped;
  return next.finish();
}

Result<bool> Materialize::push(const Batch& batch) {
  QV_TRY_VOID(store_.absorb(batch));
  // Never asks its source to stop, since next_ sees no row before finish.
  return false;
}

Result<void> Materialize::finish() {
  QV_TRY(bool stopped, store_.drain_into(*next_));
  (void)stopped;
  return next_->finish();
}

Result<void> Materialize::reset() {
  store_.clear();
  return next_->reset();
}

}  // namespace qv::exec::join::store
