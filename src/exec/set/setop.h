#pragma once
// Compound SELECTs: UNION, UNION ALL, EXCEPT and INTERSECT over the rows of
// the left side and the next arm, rows matched on every column under each
// column's collation. SetKeys holds the keys of a right arm (with a count
// each) and, on its own, the rows a recursive query has produced.

#include <cstdint>
#include <vector>

#include "exec/sort/collect.h"
#include "exec/aggregate/row_keys.h"

namespace qv::exec::setop {

enum class Kind : std::uint8_t { Union = 0, UnionAll = 1, Except = 2, Intersect = 3 };

class SetKeys final : public ops::collect::Sink {
 public:
  explicit SetKeys(std::vector<Collation> collations) : counts_(std::move(collations)) {}
  // Whether the set holds the row's key.
  bool contains(std::span<const Datum> row);
  // Counts the row's key; true when it was not there before.
  bool remember(std::span<const Datum> row);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return {}; }
  Result<void> reset() override {
    counts_.clear();
    return {};
  }

 private:
  rowkey::KeyedRows<std::uint64_t> counts_;
};

class SetOp final : public ops::collect::Sink {
 public:
  SetOp(Kind kind, std::vector<Collation> collations, SetKeys right, ops::collect::SinkPtr next)
      : index_(collations), right_(std::move(right)), next_(std::move(next)), kind_(kind) {}
  // The rows pushed from now on belong to the next arm.
  void next_arm() {
    if (arm_ != UINT64_MAX) ++arm_;
  }
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  struct Entry {
    std::size_t row = 0;
    std::uint64_t arm = 0;
  };
  rowkey::KeyedRows<Entry> index_;
  SetKeys right_;
  RowSet kept_;
  std::vector<Datum> probe_;
  ops::collect::SinkPtr next_;
  std::uint64_t arm_ = 0;
  Kind kind_;
};

}  // namespace qv::exec::setop
