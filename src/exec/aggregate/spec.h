#pragma once
// One aggregate call (or one bare column) as the aggregate operators run it:
// its compiled argument, extra arguments, ORDER BY terms and FILTER, and how
// a row of a batch is fed into its accumulator.

#include <optional>
#include <utility>
#include <vector>

#include "exec/aggregate/accumulator.h"
#include "exec/expr/tree.h"

namespace qv::exec::aggregate {

struct AggregateSpec {
  std::vector<expr::tree::EvalPtr> extra_args;
  std::vector<std::pair<expr::tree::EvalPtr, AggregateOrderTerm>> order_by;
  AggregateKind kind;
  Collation collation;
  std::optional<Collation> distinct;
  expr::tree::EvalPtr argument;  // none for count(*)
  expr::tree::EvalPtr filter;

  Accumulator accumulator() const;
  // Feeds one logical row of the batch.
  Result<void> feed(Accumulator& accumulator, const Batch& batch, std::uint64_t row) const;
  Result<void> feed_row(Accumulator& accumulator, const Batch& batch, std::uint64_t row) const;
  // Feeds logical rows first to end - 1, through the dense path where it applies.
  Result<void> feed_rows(Accumulator& accumulator, const Batch& batch, std::uint64_t first, std::uint64_t end) const;
  // Whether rows go through feed_row (values collected as rows).
  bool takes_rows() const;
};

}  // namespace qv::exec::aggregate
