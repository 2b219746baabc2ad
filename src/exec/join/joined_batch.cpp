#include "exec/join/joined_batch.h"

#include <algorithm>

#include "base/budget.h"

namespace qv::exec::join {

void JoinedBatch::start(std::uint64_t width) {
  columns_.resize(width);
  for (std::vector<Datum>& column : columns_) {
    column.clear();
    column.reserve(kBatchRows);
  }
  rows_ = 0;
  for (ByteVec& chunk : room_) chunk.clear();
  chunk_ = 0;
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

Datum JoinedBatch::held(Datum value) {
  if (!value.has_bytes()) return value;
  const ByteSpan bytes = value.bytes();
  constexpr std::size_t kChunk = 64 * 1024;
  while (chunk_ < room_.size() && room_[chunk_].capacity() - room_[chunk_].size() < bytes.size()) ++chunk_;
  if (chunk_ == room_.size()) {
    room_.emplace_back();
    room_.back().reserve(std::max(kChunk, bytes.size()));
  }
  ByteVec& chunk = room_[chunk_];
  const std::size_t at = chunk.size();
  chunk.insert(chunk.end(), bytes.begin(), bytes.end());
  const ByteSpan copy = ByteSpan(chunk).subspan(at, bytes.size());
  return value.is_text() ? Datum::text(copy) : Datum::blob(copy);
}

Result<bool> JoinedBatch::push_into(ops::collect::Sink& next) {
  if (rows_ == 0) return false;
  // One probe row can match most of a table: a join's cancel and budget land
  // between the batches it gathers.
  QV_TRY_VOID(budget::check());
  const std::uint64_t rows = std::exchange(rows_, 0);
  struct Release {
    JoinedBatch& batch;
    ~Release() {
      for (ByteVec& chunk : batch.room_) chunk.clear();
      batch.chunk_ = 0;
    }
  } release{*this};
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
