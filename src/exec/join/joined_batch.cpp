#include "exec/join/joined_batch.h"

namespace qv::exec::join {

void JoinedBatch::start(std::uint64_t width) {
  columns_.resize(width);
  for (std::vector<Datum>& column : columns_) {
    column.clear();
    column.reserve(kBatchRows);
  }
  rows_ = 0;
}

Result<void> JoinedBatch::put(std::uint64_t first, const Batch& batch, std::uint64_t row, std::uint64_t count) {
  const std::uint64_t physical = batch.physical(row);
  const std::uint64_t from_batch = std::min<std::uint64_t>(count, batch.columns.size());
  for (std::uint64_t c = 0; c < from_batch; ++c) {
    QV_TRY(Datum d, batch.columns[c].at(physical));
    columns_[first + c].push_back(d);
  }
  put_nulls(first + from_batch, count - from_batch);
  return {};
}

void JoinedBatch::put(std::uint64_t first, const OwnedRow& row, std::uint64_t count) {
  const std::uint64_t from_row = std::min<std::uint64_t>(count, row.size());
  for (std::uint64_t c = 0; c < from_row; ++c) columns_[first + c].push_back(row[c].view());
  put_nulls(first + from_row, count - from_row);
}

void JoinedBatch::put_nulls(std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t c = first; c < first + count; ++c) columns_[c].push_back(Datum::null());
}

Result<bool> JoinedBatch::push_into(ops::collect::Sink& next) {
  if (rows_ == 0) return false;
  const std::uint64_t rows = std::exchange(rows_, 0);
  if (columns_.empty()) return ops::collect::push_zero_width(rows, next);
  Batch batch;
  batch.rows = rows;
  batch.columns.reserve(columns_.size());
  for (const std::vector<Datum>& column : columns_) batch.columns.push_back(Vector::values(column));
  Result<bool> pushed = next.push(batch);
  for (std::vector<Datum>& column : columns_) column.clear();
  return pushed;
}

}  // namespace qv::exec::join
