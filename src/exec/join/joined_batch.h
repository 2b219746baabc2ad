#pragma once
// Joined rows gathered column by column as borrowed values and pushed on as
// one batch of at most 2048 rows, so that a joined row costs a few value
// copies and no allocation. The values borrow from the batch being joined
// and from rows the join keeps: the gathered rows go on before the push
// that gathered them returns. A value whose source goes away sooner (a
// leaf page read in passing) is held: its bytes copied into the batch's own
// room, which lasts until the gathered rows go on.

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

  // The next row's columns from `first` on, `count` of them: a logical row
  // of a batch (NULL past its width), a kept row (NULL past its end), NULLs.
  Result<void> put(std::uint64_t first, const Batch& batch, std::uint64_t row, std::uint64_t count);
  void put(std::uint64_t first, const OwnedRow& row, std::uint64_t count);
  void put_nulls(std::uint64_t first, std::uint64_t count);
  void put_one(std::uint64_t column, Datum value) { columns_[column].push_back(value); }
  // The value with its bytes, if it has any, in the batch's own room.
  Datum held(Datum value);
  // Closes the row whose columns were put.
  void end_row() { ++rows_; }

  bool full() const { return rows_ >= kBatchRows; }
  bool empty() const { return rows_ == 0; }
  // Pushes the gathered rows, when there are any, and empties them; true
  // when the next operator wants no more.
  Result<bool> push_into(ops::collect::Sink& next);

 private:
  std::vector<std::vector<Datum>> columns_;
  std::uint64_t rows_ = 0;
  std::vector<ByteVec> room_;  // chunks that never grow once filled, so held values stay put
  std::size_t chunk_ = 0;
};

}  // namespace qv::exec::join
