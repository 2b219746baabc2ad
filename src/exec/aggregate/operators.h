#pragma once
// The aggregate operators: one row for aggregates without GROUP BY, groups
// found by their keys in any input order (coming out in key order), and
// groups over input that arrives grouped (coming out in arrival order). An
// output row of a grouped operator is its key values, then one result per
// spec; the single row of SimpleAggregate is the results alone.

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/aggregate/spec.h"
#include "exec/sort/collect.h"
#include "exec/aggregate/row_keys.h"

namespace qv::exec::ops::aggregate {

using exec::aggregate::Accumulator;
using exec::aggregate::AggregateSpec;

// The most groups a GROUP BY numbers.
inline constexpr std::uint64_t kMaxGroups = 4294967294;

class SimpleAggregate final : public collect::Sink {
 public:
  SimpleAggregate(std::vector<AggregateSpec> specs, collect::SinkPtr next);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  std::vector<AggregateSpec> specs_;
  std::vector<Accumulator> accumulators_;
  collect::SinkPtr next_;
};

class HashAggregate final : public collect::Sink {
 public:
  HashAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                std::vector<AggregateSpec> specs, collect::SinkPtr next);
  // Keys marked descending come out in descending order.
  void with_descending(std::vector<bool> flags);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  // The group of the probe's key, made when new; the budget's refusal and
  // the group limit fail.
  Result<std::uint32_t> group_of(ByteSpan key);
  // Group numbers in ascending key order.
  std::vector<std::uint32_t> key_order();

  std::vector<expr::tree::EvalPtr> keys_;
  std::vector<Collation> key_collations_;
  std::vector<AggregateSpec> specs_;
  // Keys with key bytes: found by their bytes.
  bool hashed_ = true;
  rowkey::ByteKeyTable table_;
  ByteVec scratch_;
  // Keys under a custom collation, which has no key bytes: matched value by value.
  rowkey::KeyedRows<std::uint32_t> groups_;
  std::size_t group_count_ = 0;
  std::vector<OwnedDatum> key_values_;  // keys_.size() per group
  std::vector<Accumulator> accumulators_;  // specs_.size() per group
  // When every aggregate is a plain count(*): bare counters in place of accumulators.
  std::optional<std::vector<std::int64_t>> counts_;
  std::vector<bool> descending_;
  std::vector<Datum> probe_;
  collect::SinkPtr next_;
};

class StreamAggregate final : public collect::Sink {
 public:
  StreamAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                  std::vector<AggregateSpec> specs, collect::SinkPtr next);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  Result<void> start_group(std::optional<OwnedRow> key);

  std::vector<Collation> key_collations_;
  std::vector<expr::tree::EvalPtr> keys_;
  std::vector<AggregateSpec> specs_;
  std::vector<Accumulator> accumulators_;
  std::vector<OwnedRow> pending_;
  std::optional<OwnedRow> current_key_;
  collect::SinkPtr next_;
};

}  // namespace qv::exec::ops::aggregate
