#pragma once
// Rows an operator keeps whole before it goes on: a RowStore is a list of
// owned rows in the order they came; a ValuesScan replays a fixed list into a
// chain (and can be run again); a Materialize sink takes everything pushed
// into it and hands it all on at finish.

#include "base/result.h"
#include "exec/batch.h"
#include "exec/sort/collect.h"

namespace qv::exec::join::store {

class RowStore {
 public:
  void push(OwnedRow row) { rows_.push_back(std::move(row)); }
  // Charges the batch to the statement budget, then appends every logical
  // row (a batch without columns adds as many empty rows). A refused charge
  // adds nothing; a failing read keeps the rows copied before it.
  Result<void> absorb(const Batch& batch);
  // Empties the store (dropping its capacity) and pushes every row on.
  Result<bool> drain_into(ops::collect::Sink& next);
  void clear() { rows_.clear(); }

  const RowSet& rows() const { return rows_; }
  RowSet take() { return std::exchange(rows_, {}); }
  std::size_t size() const { return rows_.size(); }

 private:
  RowSet rows_;
};

class ValuesScan {
 public:
  explicit ValuesScan(RowSet rows) : rows_(std::move(rows)) {}
  // Pushes the rows, then finishes next when the push did not fail.
  Result<void> run(ops::collect::Sink& next) const;
  Result<bool> run_without_finish(ops::collect::Sink& next) const;

 private:
  RowSet rows_;
};

class Materialize final : public ops::collect::Sink {
 public:
  explicit Materialize(ops::collect::SinkPtr next) : next_(std::move(next)) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  RowStore store_;
  ops::collect::SinkPtr next_;
};

// Pushes rows that may have no columns: emit_rows for rows with columns, the
// zero-width batches for rows without.
Result<bool> emit_any_rows(std::span<const OwnedRow> rows, ops::collect::Sink& next);

}  // namespace qv::exec::join::store
