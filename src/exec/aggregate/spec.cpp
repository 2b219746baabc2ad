/*
 * Builds the accumulator for one aggregate call and feeds it rows, one at a time through feed or
 * as a range through feed_rows. The filter is decided first; a row that passes goes in either as a
 * collected row of values or as its single argument. feed_rows tries cheaper routes in turn (a
 * bare count, dense integers, column runs, a batch plan) before it evaluates row by row.
 */
#include "exec/aggregate/spec.h"

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <vector>

namespace qv::exec::aggregate {

Accumulator AggregateSpec::accumulator() const {
  Accumulator a = distinct ? Accumulator::distinct(kind, collation, *distinct) : Accumulator(kind, collation);
  if (!order_by.empty()) {
    std::vector<AggregateOrderTerm> terms;
    for (const auto& [e, term] : order_by) terms.push_back(term);
    // The first number tells how many leading values are arguments, because feed_row puts the
    // ORDER BY values behind them: with an argument and one extra argument, the sort values start
    // at index 2.
    a.sort_by(extra_args.size() + (argument ? 1 : 0), std::move(terms));
  }
  return a;
}

bool AggregateSpec::takes_rows() const {
  // A registered aggregate sees every row, NULLs included, as SQLite calls its step.
  return !extra_args.empty() || !order_by.empty() || kind.code == KindCode::JsonGroupArray ||
         kind.code == KindCode::JsonGroupObject || kind.code == KindCode::BareColumn ||
         kind.code == KindCode::Registered;
}

Result<void> AggregateSpec::feed(Accumulator& accumulator, const Batch& batch, std::uint64_t row) const {
  if (filter) {
    QV_TRY(expr::tree::Computed c, filter->value(batch, row));
    // A NULL condition counts as false. The row is dropped before its argument is evaluated, so an
    // argument that would fail on it raises no error.
    if (!expr::truth(c.get()).value_or(false)) return {};
  }
  if (takes_rows()) return feed_row(accumulator, batch, row);
  if (!argument) {
    accumulator.push(Datum::null());
    return {};
  }
  QV_TRY(expr::tree::Computed c, argument->value(batch, row));
  accumulator.push(c.get());
  return {};
}

// The order of values is fixed: argument, extra arguments, then ORDER BY values, as accumulator()
// announced to sort_by. The filter is not looked at here; feed checks it beforehand.
Result<void> AggregateSpec::feed_row(Accumulator& accumulator, const Batch& batch, std::uint64_t row) const {
  OwnedRow values;
  std::uint32_t mark = 0;
  const bool json = kind.code == KindCode::JsonGroupArray || kind.code == KindCode::JsonGroupObject;
  auto take = [&](const expr::tree::Eval& e, bool argument_value) -> Result<void> {
    if (json && argument_value) {
      QV_TRY(expr::tree::JsonComputed c, e.json_value(batch, row));
      // Bit i marks value i as JSON, and the size is still this value's index because the push
      // comes after: a JSON second value sets bit 1, adding 2 to the mark. The limit of 32 keeps
      // the shift within the mark's width.
      if (c.json && values.size() < 32) mark |= std::uint32_t{1} << values.size();
      values.push_back(std::move(c.value).into_owned());
      return {};
    }
    QV_TRY(expr::tree::Computed c, e.value(batch, row));
    values.push_back(std::move(c).into_owned());
    return {};
  };
  if (argument) QV_TRY_VOID(take(*argument, true));
  for (const auto& e : extra_args) QV_TRY_VOID(take(*e, true));
  for (const auto& [e, term] : order_by) QV_TRY_VOID(take(*e, false));
  accumulator.push_values_marked(std::move(values), mark);
  return {};
}

Result<void> AggregateSpec::feed_rows(Accumulator& accumulator, const Batch& batch, std::uint64_t first,
                                      std::uint64_t end) const {
  if (filter || takes_rows()) {
    for (std::uint64_t r = first; r < end; ++r) QV_TRY_VOID(feed(accumulator, batch, r));
    return {};
  }
  if (!argument) {
    // The run is counted in one step: rows 10 up to but not including 25 add 15.
    if (kind.code == KindCode::CountStar) accumulator.push_count(end - first);
    return {};
  }
  // This relies on the order of the enum: a kind placed before GroupConcatComputed becomes
  // eligible for the dense path.
  const bool dense_kind = static_cast<std::uint8_t>(kind.code) <= static_cast<std::uint8_t>(KindCode::GroupConcatComputed);
  // The dense path uses row numbers directly as positions in the column's data, so a batch with a
  // selection cannot take it.
  if (!batch.selection && !accumulator.has_distinct() && dense_kind) {
    if (const std::optional<std::uint64_t> column = argument->column_index(); column && *column < batch.width()) {
      if (const auto* ints = std::get_if<Vector::Ints>(&batch.columns[*column].form()); ints && !ints->classes) {
        const std::uint64_t rows = std::min<std::uint64_t>(batch.rows, ints->data.size() / ints->width);
        DenseInts view = DenseInts::make(ints->data, rows * ints->width, ints->width);
        view.base = ints->base;
        accumulator.push_dense_ints(view.range(first, end));
        return {};
      }
    }
  }
  // Any other column read a run of values at a time, on the stack (a
  // group's run may be a single row).
  if (const std::optional<std::uint64_t> column = argument->column_index()) {
    std::array<Datum, 64> part;
    for (std::uint64_t at = first; at < end; at += part.size()) {
      // The last run is cut to what is left: 150 rows go in as 64, 64 and 22.
      const std::span<Datum> run = std::span<Datum>(part).first(std::min<std::uint64_t>(part.size(), end - at));
      QV_TRY_VOID(batch.values(static_cast<std::size_t>(*column), at, run));
      accumulator.push_all(run);
    }
    return {};
  }
  // The whole batch through the argument's batch plan, when it has one (a
  // plan is not worth its setting up for one row).
  if (first == 0 && end == batch.logical_rows() && end > 1) {
    std::vector<Datum> values;
    // Holds what the planned values borrow from, so it has to outlive push_all.
    std::deque<expr::tree::Computed> held;
    QV_TRY(const bool whole, argument->values_batch(batch, values, held));
    if (whole) {
      accumulator.push_all(values);
      return {};
    }
  }
  for (std::uint64_t r = first; r < end; ++r) {
    QV_TRY(expr::tree::Computed c, argument->value(batch, r));
    accumulator.push(c.get());
  }
  return {};
}

}  // namespace qv::exec::aggregate
