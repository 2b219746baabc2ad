#pragma once
// Joined rows gathered column by column and pushed on as one batch of at
// most 2048 rows, so that a joined row costs no allocation and no value
// copied one at a time from the batch being joined. The rows of that batch
// are kept by position only: their columns are gathered in bulk, one column
// at a time, when the rows go on. Other values (of rows the join keeps, or
// NULLs) are put in place. The values borrow from the batch being joined
// and from rows the join keeps: the gathered rows go on before the push
// that gathered them returns, and the batch stays as it is until then. A
// value whose source goes away sooner (a leaf page read in passing) is
// held: its bytes copied into the batch's own room, which lasts until the
// gathered rows go on.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/sort/collect.h"

namespace qv::exec::join {

class JoinedBatch {
 public:
  // Empties the gathered rows and sets the joined row's width.
  void start(std::uint64_t width);
  // Every row's value of the column is NULL until the next start: none is put.
  void null_column(std::uint64_t column) { nulls_[column] = 1; }

  // The next row's columns from `first` on, `count` of them: a logical row
  // of a batch (NULL past its width), a kept row (NULL past its end), NULLs.
  Result<void> put(std::uint64_t first, const Batch& batch, std::uint64_t row, std::uint64_t count);
  void put(std::uint64_t first, const OwnedRow& row, std::uint64_t count);
  void put_nulls(std::uint64_t first, std::uint64_t count);
  void put_one(std::uint64_t column, Datum value) { cell(column) = value; }
  // The value with its bytes, if it has any, in the batch's own room.
  Datum held(Datum value);
  // Closes the row whose columns were put.
  void end_row();

  bool full() const { return rows_ >= kBatchRows; }
  bool empty() const { return rows_ == 0; }
  // Pushes the gathered rows, when there are any, and empties them; true
  // when the next operator wants no more.
  Result<bool> push_into(ops::collect::Sink& next);

 private:
  // The open row's slot of a column.
  Datum& cell(std::uint64_t column) { return columns_[column][rows_]; }
  // Gathers the columns of the rows named from the source batch into their slots.
  Result<void> gather_source(std::uint64_t rows);
  // Forgets the gathered rows and what they borrow.
  void clear();

  std::vector<std::vector<Datum>> columns_;  // one slot a row, kept between batches
  std::vector<std::uint8_t> nulls_;           // a column: 1 when NULL in every row
  std::uint64_t rows_ = 0;
  std::uint64_t slots_ = 0;  // the slots of each column and of source_rows_, more than rows_
  // The batch whose rows are kept by position: its columns land at
  // source_first_ on, source_count_ of them. A row that names none of its
  // rows has its values put in place instead.
  const Batch* source_ = nullptr;
  std::uint64_t source_first_ = 0;
  std::uint64_t source_count_ = 0;
  std::vector<std::uint32_t> source_rows_;  // a row: the physical row it names, or kNoRow
  std::uint64_t unsourced_ = 0;             // rows that name none
  bool sourced_ = false;                    // the open row names one
  std::vector<ByteVec> room_;  // chunks that never grow once filled, so held values stay put
  std::size_t chunk_ = 0;
};

}  // namespace qv::exec::join
