#pragma once
// The aggregate operators: one row for aggregates without GROUP BY, groups
// found by their keys in any input order (coming out in key order), and
// groups over input that arrives grouped (coming out in arrival order, each
// as it closes). An
// output row of a grouped operator is its key values, then one result per
// spec; the single row of SimpleAggregate is the results alone.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "exec/aggregate/spec.h"
#include "exec/sort/collect.h"
#include "exec/sort/key_order.h"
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
  // When every aggregate is a plain count(*): the rows are only counted
  // here, and the count reaches the accumulators at finish.
  bool counts_only_ = false;
  std::uint64_t counted_ = 0;
  collect::SinkPtr next_;
};

class HashAggregate final : public collect::Sink {
 public:
  HashAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                std::vector<AggregateSpec> specs, collect::SinkPtr next);
  // The groups come out in descending key order (every key descending).
  void going_down();
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  // Feeds row r into the group of `key`: the one `found`, else the one
  // the key finds or makes (a hashed key's bytes in scratch_, just missed);
  // the budget's refusal and the group limit fail.
  // Row r is row `at` of its chunk of `chunk` rows, whose read arguments
  // are in arguments_.
  Result<void> add_row(const Batch& batch, std::uint64_t r, std::span<const Datum> key,
                       std::optional<std::uint32_t> found, std::size_t at, std::size_t chunk);
  // Reads the chunk's plain column keys and arguments, a column at a time.
  Result<void> read_columns(const Batch& batch, std::uint64_t first, std::size_t chunk);
  // With `planned`, computes the arguments with a batch plan over a chunk
  // that is the whole batch; an argument whose plan fails (or any, without
  // `planned`) is left to add_row, which meets a failure where the
  // row-by-row evaluation does.
  void read_lanes(const Batch& batch, std::size_t chunk, bool planned);
  // Group numbers in the order they go out; the first `first` of them at
  // least stand in that order, the rest only once sort_rest has run.
  std::vector<std::uint32_t> out_order(std::size_t first);
  void sort_rest(std::vector<std::uint32_t>& order, std::size_t from);
  // Group g's key values, borrowing the key store.
  void key_values(std::uint32_t g, std::span<Datum> out) const;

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
  // Each group's key values as its first row gave them, tagged, one group after another.
  ByteVec key_store_;
  std::vector<std::uint64_t> key_starts_;  // where each group's key values begin
  std::vector<Accumulator> accumulators_;  // specs_.size() per group
  // When every aggregate is a plain count(*): bare counters in place of accumulators.
  std::optional<std::vector<std::int64_t>> counts_;
  bool down_ = false;  // groups leave in descending key order
  std::vector<Datum> probe_;
  // One chunk's keys: their values, and for hashed keys their bytes (row i's
  // end at key_ends_[i]) and hashes.
  std::vector<expr::tree::Computed> computed_;
  // The keys and the aggregates' arguments that are plain column references
  // (an argument fed as it is: no FILTER, not collected as rows), read from
  // their column vectors: one chunk's values, a key or argument after another.
  std::vector<std::optional<std::uint64_t>> key_columns_;
  std::vector<std::optional<std::uint64_t>> argument_columns_;
  std::vector<Datum> key_values_;
  std::vector<Datum> arguments_;
  // The arguments fed as they are that are not plain columns, which a batch
  // plan may compute a chunk at a time; which arguments the chunk's
  // arguments_ hold; a plan's values and what they borrow from.
  std::vector<bool> argument_plans_;
  std::vector<bool> argument_read_;
  std::vector<Datum> lane_;
  std::deque<expr::tree::Computed> lane_held_;
  ByteVec key_bytes_;
  std::vector<std::size_t> key_ends_;
  std::vector<std::uint64_t> hashes_;
  // The groups' first key bytes and numbers in the order they go out, the
  // first `sorted_` of them in place.
  std::vector<ops::order::KeyEntry> entries_;
  std::size_t sorted_ = 0;
  std::size_t skip_ = 0;  // the leading key bytes every group shares
  collect::SinkPtr next_;
};

// Each group is passed on once it closes (a row with another key arrives, or
// the input ends), the groups of one input batch together; a sink that asks
// to stop ends the reading. The input may come in either key direction.
class StreamAggregate final : public collect::Sink {
 public:
  StreamAggregate(std::vector<expr::tree::EvalPtr> keys, std::vector<Collation> key_collations,
                  std::vector<AggregateSpec> specs, collect::SinkPtr next);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  // Ends the open group: its key and results join the closed rows.
  Result<void> close_group();
  // Hands the closed rows on; true when the sink asks to stop.
  Result<bool> pass_closed();

  std::vector<Collation> key_collations_;
  std::vector<expr::tree::EvalPtr> keys_;
  std::vector<AggregateSpec> specs_;
  std::vector<Accumulator> accumulators_;
  RowSet closed_;
  OwnedRow current_key_;
  std::vector<expr::tree::Computed> probe_;
  bool open_ = false;     // a group has rows
  bool stopped_ = false;  // the sink asked for no more rows
  collect::SinkPtr next_;
};

}  // namespace qv::exec::ops::aggregate
