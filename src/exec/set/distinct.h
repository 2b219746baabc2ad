#pragma once
// SELECT DISTINCT: rows whose leading key columns equal those of a row
// already kept are dropped. Distinct remembers every kept key and takes input
// in any order; AdjacentDistinct compares each row with the last one kept and
// suits input ordered by the key. Both pass the rows each batch keeps on at
// once, in arrival order, so a LIMIT after them ends the reading.

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/sort/collect.h"
#include "exec/aggregate/row_keys.h"

namespace qv::exec::ops::order {

class Distinct final : public collect::Sink {
 public:
  Distinct(std::vector<Collation> collations, std::uint64_t key_width, collect::SinkPtr next)
      : collations_(collations), seen_keys_(std::move(collations)), next_(std::move(next)), key_width_(key_width) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  std::vector<Collation> collations_;
  std::vector<std::uint32_t> kept_;  // the physical rows of the batch being pushed that are new
  rowkey::KeyedRows<char> seen_keys_;
  std::vector<Datum> probe_;
  collect::SinkPtr next_;
  std::uint64_t key_width_;
};

}  // namespace qv::exec::ops::order

namespace qv::exec::ops::aggregate {

class AdjacentDistinct final : public collect::Sink {
 public:
  AdjacentDistinct(std::vector<Collation> collations, std::uint64_t key_width, collect::SinkPtr next)
      : collations_(std::move(collations)), next_(std::move(next)), key_width_(key_width) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  std::vector<Collation> collations_;
  std::vector<std::uint32_t> kept_;  // the physical rows of the batch being pushed that are kept
  OwnedRow previous_;                // the key of the last row kept
  bool started_ = false;             // a row was kept
  collect::SinkPtr next_;
  std::uint64_t key_width_;
};

}  // namespace qv::exec::ops::aggregate
