/*
 * Moves rows between pushed batches and the forms in which operators keep them. On the way in, the
 * sinks append a batch's logical rows to owned or packed rows through collect_rows, which answers
 * true once a row limit is met. On the way out, emit_rows and push_zero_width cut the kept rows
 * into batches of at most kBatchRows and pass a stop from the receiving sink back to their caller.
 * Collect and Reversed charge the budget before they copy a batch; CollectInto and CollectTarget
 * charge nothing.
 */
#include "exec/sort/collect.h"

#include <algorithm>

#include "base/budget.h"

namespace qv::exec::ops::collect {

Result<bool> emit_rows(std::span<const OwnedRow> rows, Sink& sink) {
  // The first row sets the width for all rows; if it has no columns, nothing is pushed.
  if (rows.empty() || rows.front().empty()) return false;
  const std::size_t width = rows.front().size();
  // Kept across batches to reuse their capacity. A column is refilled only after push has
  // returned, when the sink's borrow of the batch is over.
  std::vector<std::vector<Datum>> columns(width);
  for (std::size_t start = 0; start < rows.size(); start += kBatchRows) {
    // With batches of 2048, 5000 rows leave as 2048, 2048 and 904.
    const std::size_t n = std::min(kBatchRows, rows.size() - start);
    Batch batch;
    batch.rows = n;
    batch.columns.reserve(width);
    for (std::size_t c = 0; c < width; ++c) {
      std::vector<Datum>& col = columns[c];
      col.clear();
      col.reserve(n);
      for (std::size_t r = start; r < start + n; ++r)
        col.push_back(c < rows[r].size() ? rows[r][c].view() : Datum::null());
      batch.columns.push_back(Vector::values(col));
    }
    QV_TRY(bool stop, sink.push(batch));
    if (stop) return true;
  }
  return false;
}

Result<bool> collect_rows(const Batch& batch, std::optional<std::uint64_t> limit, RowSet& out) {
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    // Checked before the copy, so a limit of 0 or a list that is already full takes no row.
    if (limit && out.size() >= *limit) return true;
    QV_TRY(OwnedRow row, batch::owned_row(batch, r));
    out.push_back(std::move(row));
  }
  return limit && out.size() >= *limit;
}

Result<bool> collect_rows(const Batch& batch, std::optional<std::uint64_t> limit, PackedRows& out) {
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    if (limit && out.size() >= *limit) return true;
    QV_TRY_VOID(out.append_row(batch, r));
  }
  return limit && out.size() >= *limit;
}

Result<void> charge(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  return budget::spend(batch.logical_rows(), batch::batch_bytes(batch));
}

Result<bool> push_zero_width(std::uint64_t count, Sink& sink) {
  while (count > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(count, kBatchRows);
    count -= n;
    Batch batch;
    batch.rows = n;
    QV_TRY(bool stop, sink.push(batch));
    if (stop) return true;
  }
  return false;
}

Result<bool> CollectInto::push(const Batch& batch) { return collect_rows(batch, limit_, *target_); }

Handover& handover() {
  thread_local Handover current;
  return current;
}

Result<bool> CollectTarget::push(const Batch& batch) {
  PackedRows* packed = target_->packed;
  if (!packed) return collect_rows(batch, limit_, target_->rows);
  // A row limit counts the rows the store holds: only a run without one pauses.
  const Handover& waiting = handover();
  if (limit_ || waiting.store != packed || !waiting.ready) return collect_rows(batch, limit_, *packed);
  // A batch of wide rows is handed out in parts: the store holds at most
  // kHandoverBytes beyond its last row before the run pauses for its reader.
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    // With first_rows at 10, the reader is asked before an eleventh row is added, even in the
    // middle of a batch.
    const bool first_part = waiting.first_rows != 0 && packed->size() >= waiting.first_rows;
    if ((first_part || packed->byte_size() >= kHandoverBytes) && waiting.ready(waiting.owner)) return true;
    QV_TRY_VOID(packed->append_row(batch, r));
  }
  return waiting.ready(waiting.owner);
}

Result<bool> Collect::push(const Batch& batch) {
  QV_TRY_VOID(charge(batch));
  return collect_rows(batch, limit_, rows_);
}

Result<bool> Reversed::push(const Batch& batch) {
  QV_TRY_VOID(charge(batch));
  if (batch.columns.empty()) {
    const std::uint64_t n = batch.logical_rows();
    // The count stops at UINT64_MAX instead of wrapping round to a small number.
    zero_width_ = zero_width_ > UINT64_MAX - n ? UINT64_MAX : zero_width_ + n;
    return false;
  }
  QV_TRY(bool ignored, collect_rows(batch, std::nullopt, rows_));
  (void)ignored;
  return false;
}

Result<void> Reversed::finish() {
  RowSet rows = std::move(rows_);
  rows_.clear();
  std::reverse(rows.begin(), rows.end());
  QV_TRY(bool stop, emit_rows(rows, *next_));
  // Rows without columns are all alike, so a count is enough to hand them on and their order does
  // not matter.
  if (!stop && zero_width_ != 0) {
    const std::uint64_t n = std::exchange(zero_width_, 0);
    QV_TRY(bool ignored, push_zero_width(n, *next_));
    (void)ignored;
  }
  return next_->finish();
}

Result<void> Reversed::reset() {
  rows_.clear();
  zero_width_ = 0;
  return next_->reset();
}

}  // namespace qv::exec::ops::collect
