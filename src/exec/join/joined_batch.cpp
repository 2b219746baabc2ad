/*
 * Fills a grid of value slots, one vector per output column, row by row, and sends the closed rows
 * on as one batch. The `put` calls fill the open row, `end_row` closes it, and `push_into` builds
 * the batch and empties the grid. The first batch put after a clear becomes the source: its rows
 * are noted by physical number and `gather_source` fetches their values just before the push. Rows
 * from elsewhere have their values in the slots already, and `unsourced_` counts the rows without
 * a source row, which decides how the source's columns may be fetched.
 */
#include "exec/join/joined_batch.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "base/budget.h"

namespace qv::exec::join {
namespace {

// Marks a row that names no source row. `put` therefore never records a physical row this large,
// but takes its values at once.
constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Also undoes every `null_column`, so those calls have to follow this one.
void JoinedBatch::start(std::uint64_t width) {
  columns_.resize(width);
  nulls_.assign(width, 0);
  slots_ = kBatchRows;
  for (std::vector<Datum>& column : columns_) column.resize(slots_);
  source_rows_.resize(slots_);
  clear();
}

// Keeps the slots and the chunks' capacity, so the next batch of rows can reuse the memory.
void JoinedBatch::clear() {
  rows_ = 0;
  source_ = nullptr;
  source_first_ = source_count_ = unsourced_ = 0;
  sourced_ = false;
  for (ByteVec& chunk : room_) chunk.clear();
  chunk_ = 0;
}

// With `first` 2, `count` 5 and a batch of 3 columns, cells 2 to 4 come from the batch and 5 and 6
// become NULL.
Result<void> JoinedBatch::put(std::uint64_t first, const Batch& batch, std::uint64_t row, std::uint64_t count) {
  const std::uint64_t physical = batch.physical(row);
  const std::uint64_t from_batch = std::min<std::uint64_t>(count, batch.columns.size());
  if (!sourced_ && physical < kNoRow) {
    if (!source_) {
      source_ = &batch;
      source_first_ = first;
      source_count_ = from_batch;
    }
    // The same batch put at another place or with another count does not qualify, since one first
    // column and one count serve all the named rows.
    if (source_ == &batch && first == source_first_ && from_batch == source_count_) {
      source_rows_[rows_] = static_cast<std::uint32_t>(physical);
      sourced_ = true;
      put_nulls(first + from_batch, count - from_batch);
      return {};
    }
  }
  // A row of another batch, or put twice: its values now.
  for (std::uint64_t c = 0; c < from_batch; ++c) {
    QV_TRY(cell(first + c), batch.columns[c].at(physical));
  }
  put_nulls(first + from_batch, count - from_batch);
  return {};
}

// The slots take views of the kept row, which has to stay unchanged until the rows are pushed.
void JoinedBatch::put(std::uint64_t first, const OwnedRow& row, std::uint64_t count) {
  const std::uint64_t from_row = std::min<std::uint64_t>(count, row.size());
  for (std::uint64_t c = 0; c < from_row; ++c) cell(first + c) = row[c].view();
  put_nulls(first + from_row, count - from_row);
}

void JoinedBatch::put_nulls(std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t c = first; c < first + count; ++c) cell(c) = Datum::null();
}

void JoinedBatch::end_row() {
  if (!sourced_) {
    source_rows_[rows_] = kNoRow;
    ++unsourced_;
  }
  sourced_ = false;
  // Keeps a free slot for the next open row: closing row 2048 doubles the slots to 4096, so a
  // caller may finish its work before it pushes.
  if (++rows_ < slots_) return;
  // Rows past a full batch that did not go on yet: room for as many again.
  slots_ *= 2;
  for (std::vector<Datum>& column : columns_) column.resize(slots_);
  source_rows_.resize(slots_);
}

// A chunk takes a value only if its remaining capacity holds it, so the insert never reallocates
// and earlier views stay valid. A chunk passed over is not tried again until the next clear. A
// value above 64 KiB that fits no remaining chunk gets one reserved at its own size.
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

Result<void> JoinedBatch::gather_source(std::uint64_t rows) {
  if (!source_) return {};
  const std::span<const std::uint32_t> named(source_rows_.data(), static_cast<std::size_t>(rows));
  for (std::uint64_t c = 0; c < source_count_; ++c) {
    const Vector& from = source_->columns[c];
    const std::span<Datum> out(columns_[source_first_ + c].data(), static_cast<std::size_t>(rows));
    // The bulk gather needs a real source row for every slot. Once a row names none, the rows are
    // taken singly, and the slots whose values were put are left alone.
    if (unsourced_ == 0) {
      // A constant goes on as one (push_into); nothing to gather.
      if (std::holds_alternative<Vector::Constant>(from.form())) continue;
      QV_TRY_VOID(from.gather(named, out));
      continue;
    }
    for (std::size_t r = 0; r < out.size(); ++r) {
      if (named[r] == kNoRow) continue;
      QV_TRY(out[r], from.at(named[r]));
    }
  }
  return {};
}

Result<bool> JoinedBatch::push_into(ops::collect::Sink& next) {
  if (rows_ == 0) return false;
  // One probe row can match most of a table: a join's cancel and budget land
  // between the batches it gathers.
  QV_TRY_VOID(budget::check());
  // Empties the rows on every way out from here, a failed gather or push included, and only after
  // `next` has returned, as the pushed values may still borrow from the slots and the held bytes.
  struct Release {
    JoinedBatch& batch;
    ~Release() { batch.clear(); }
  } release{*this};
  const std::uint64_t rows = rows_;
  // Without columns there is no vector to carry the rows, so only their count goes on.
  if (columns_.empty()) return ops::collect::push_zero_width(rows, next);
  Batch batch;
  batch.rows = rows;
  batch.columns.reserve(columns_.size());
  for (std::uint64_t c = 0; c < columns_.size(); ++c) {
    // The mark wins over whatever was put into the column's slots.
    if (nulls_[c]) {
      batch.columns.push_back(Vector::constant(Datum::null()));
      continue;
    }
    // A column that is one value for every row of the source stays one.
    if (source_ && unsourced_ == 0 && c >= source_first_ && c - source_first_ < source_count_) {
      const Vector& from = source_->columns[c - source_first_];
      if (const auto* constant = std::get_if<Vector::Constant>(&from.form())) {
        batch.columns.push_back(Vector::constant(constant->datum));
        continue;
      }
    }
    batch.columns.push_back(Vector::values(std::span<const Datum>(columns_[c].data(), static_cast<std::size_t>(rows))));
  }
  QV_TRY_VOID(gather_source(rows));
  return next.push(batch);
}

}  // namespace qv::exec::join
