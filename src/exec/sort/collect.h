#pragma once
// The routine by which operators holding owned rows hand them on to a sink
// (the push interface, exec/sink.h), and the collecting sinks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/packed_rows.h"
#include "exec/sink.h"

namespace qv::exec::ops::collect {

using SharedRows = std::shared_ptr<RowSet>;

// Pushes borrowed rows in batches of at most 2048 rows; a row shorter than
// the first reads NULL in its missing columns.
Result<bool> emit_rows(std::span<const OwnedRow> rows, Sink& sink);

// The terminal sink of a run: appends to a list its creator shares. Charges nothing.
class CollectInto final : public Sink {
 public:
  CollectInto(std::optional<std::uint64_t> limit, SharedRows target) : limit_(limit), target_(std::move(target)) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return {}; }
  Result<void> reset() override {
    target_->clear();
    return {};
  }

 private:
  std::optional<std::uint64_t> limit_;
  SharedRows target_;
};

// A run whose rows are handed out while it goes on pauses after every batch
// its terminal sink packs into the store named here: the sink calls `ready`
// with `owner`, which answers whether the run stops there (its rows are no
// longer wanted). Set, for this thread, only while such a run is running.
// A batch whose rows pack into more than kHandoverBytes is handed over in
// parts of about that size, so that a run of wide rows holds a bounded
// number of bytes in the store whatever the rows in its batches. A run's
// first rows are handed over once `first_rows` of them are in the store
// (0: at the end of the batch), so that its first row does not wait for the
// rest of the first batch.
struct Handover {
  const PackedRows* store = nullptr;
  bool (*ready)(void* owner) = nullptr;
  void* owner = nullptr;
  std::uint64_t first_rows = 0;
};
inline constexpr std::size_t kHandoverBytes = std::size_t{2} << 20;
Handover& handover();

// Where a terminal sink puts its rows: owned rows, or, while a store is set,
// that store's packed rows.
struct RowTarget {
  RowSet rows;
  PackedRows* packed = nullptr;
};

// The terminal sink of a run whose caller chooses the form of its rows, per
// run, through the target it shares. Charges nothing.
class CollectTarget final : public Sink {
 public:
  CollectTarget(std::optional<std::uint64_t> limit, std::shared_ptr<RowTarget> target)
      : limit_(limit), target_(std::move(target)) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return {}; }
  Result<void> reset() override {
    target_->rows.clear();
    if (target_->packed) target_->packed->clear();
    return {};
  }

 private:
  std::optional<std::uint64_t> limit_;
  std::shared_ptr<RowTarget> target_;
};

// A terminal sink that keeps its rows and charges every pushed batch to the statement budget.
class Collect final : public Sink {
 public:
  explicit Collect(std::optional<std::uint64_t> limit) : limit_(limit) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return {}; }
  Result<void> reset() override {
    rows_.clear();
    return {};
  }
  const RowSet& rows() const { return rows_; }
  RowSet take_rows() { return std::move(rows_); }

 private:
  std::optional<std::uint64_t> limit_;
  RowSet rows_;
};

// Hands everything it is given on in reverse order when finished.
class Reversed final : public Sink {
 public:
  explicit Reversed(SinkPtr next) : next_(std::move(next)) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  RowSet rows_;
  SinkPtr next_;
  std::uint64_t zero_width_ = 0;
};

// Budget check and charge for a batch an operator keeps.
Result<void> charge(const Batch& batch);
// Appends the batch's rows to `out` until it holds `limit`; true when it does.
Result<bool> collect_rows(const Batch& batch, std::optional<std::uint64_t> limit, RowSet& out);
Result<bool> collect_rows(const Batch& batch, std::optional<std::uint64_t> limit, PackedRows& out);
// Pushes `count` rows without columns in batches of 2048.
Result<bool> push_zero_width(std::uint64_t count, Sink& sink);

}  // namespace qv::exec::ops::collect
