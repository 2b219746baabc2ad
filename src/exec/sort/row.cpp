/*
 * Passes batches down a chain of sinks by giving the input's vectors a new selection, rearranging
 * them, or setting computed vectors beside them. The batch handed on borrows its selection and
 * computed values from the operator or from the running push, so these must stay unchanged until
 * the inner push returns. Selections hold physical row positions, which lets the filters and the
 * limit share the input's columns untouched. A push that answers true, as the limit does once it
 * is full, says that no more rows are wanted.
 */
#include "exec/sort/row.h"

#include <algorithm>
#include <deque>
#include <optional>

namespace qv::exec {
namespace ops::row {
namespace {

Batch with_selection(const Batch& batch, std::span<const std::uint32_t> selection) {
  return Batch{batch.columns, batch.rows, selection};
}

}  // namespace

bool is_true(const Datum& value) { return expr::truth(value).value_or(false); }

// The predicate first tries the whole batch at once; if it answers false, the rows are evaluated
// singly and appended to the same list, which it must have left empty. Logical rows are stored as
// physical positions: with an input selection of 2, 5, 9 and only r = 1 true, the result is 5.
Result<void> select_true(const expr::tree::Eval& predicate, const Batch& batch, std::vector<std::uint32_t>& selected) {
  selected.clear();
  QV_TRY(const bool whole, predicate.select_batch(batch, selected));
  if (whole) return {};
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    QV_TRY(expr::tree::Computed v, predicate.value(batch, r));
    if (is_true(v.get())) selected.push_back(static_cast<std::uint32_t>(batch.physical(r)));
  }
  return {};
}

Filter::Filter(expr::tree::EvalPtr predicate, collect::SinkPtr next, bool constant)
    : predicate_(std::move(predicate)), next_(std::move(next)), constant_(constant) {
  selected_.reserve(kBatchRows);
}

Result<bool> Filter::push(const Batch& batch) {
  pushed_ = true;
  selected_.clear();
  if (batch.logical_rows() == 0) return false;
  QV_TRY_VOID(select_true(*predicate_, batch, selected_));
  if (selected_.empty()) return false;
  return next_->push(with_selection(batch, selected_));
}

Result<void> Filter::finish() {
  if (constant_ && !pushed_) {
    // A condition that reads no row still reports its failure when no row came.
    const Batch one{{}, 1, std::nullopt};
    // The value is thrown away; only a failure matters, and it returns before the next sink is
    // finished.
    QV_TRY(expr::tree::Computed ignored, predicate_->value(one, 0));
    (void)ignored;
  }
  return next_->finish();
}

Result<void> Filter::reset() {
  selected_.clear();
  pushed_ = false;
  return next_->reset();
}

// Columns 4 and 1 give picked_ {4, 1} and a width of 5. One expression that is no plain column
// empties the list again; its size then differs from the expressions', which sends each push down
// the computing path.
Project::Project(std::vector<expr::tree::EvalPtr> expressions, collect::SinkPtr next)
    : expressions_(std::move(expressions)), next_(std::move(next)) {
  if (expressions_.size() > 8) return;
  for (const auto& e : expressions_) {
    const std::optional<std::uint64_t> c = e->column_index();
    if (!c) {
      picked_.clear();
      picked_width_ = 0;
      return;
    }
    picked_.push_back(*c);
    picked_width_ = std::max(picked_width_, *c + 1);
  }
}

Result<bool> Project::push_picked(const Batch& batch) {
  if (picked_in_use_) {
    // A push made while this one's batch is still out (re-entered through
    // the chain) lists its columns afresh.
    Batch out{{}, batch.rows, batch.selection};
    out.columns.reserve(picked_.size());
    for (const std::uint64_t c : picked_) out.columns.push_back(batch.columns[c]);
    return next_->push(out);
  }
  picked_in_use_ = true;
  // The kept batch is let go however the push ends.
  struct Release {
    Project& project;
    // Runs when the push fails, too. Clearing the columns keeps their capacity for the next push.
    ~Release() {
      project.picked_batch_.columns.clear();
      project.picked_batch_.selection.reset();
      project.picked_in_use_ = false;
    }
  } release{*this};
  Batch& out = picked_batch_;
  out.rows = batch.rows;
  out.selection = batch.selection;
  for (const std::uint64_t c : picked_) out.columns.push_back(batch.columns[c]);
  return next_->push(out);
}

Result<bool> Project::push(const Batch& batch) {
  const bool plain = picked_.size() == expressions_.size() && picked_width_ <= batch.width();
  if (plain) return push_picked(batch);
  const std::uint64_t n = batch.logical_rows();
  Batch out{{}, n, std::nullopt};
  out.columns.reserve(expressions_.size());
  // Computed values live until the push returns; the batch borrows them.
  std::vector<std::vector<expr::tree::Computed>> held(expressions_.size());
  std::vector<std::vector<Datum>> datums(expressions_.size());
  std::vector<std::deque<expr::tree::Computed>> kept(expressions_.size());
  for (std::size_t i = 0; i < expressions_.size(); ++i) {
    const auto c = expressions_[i]->column_index();
    // The output has no selection, so a column can be passed on as it is only when the input has
    // none either; otherwise its rows would not line up with the n logical ones.
    if (!batch.selection && c) {
      out.columns.push_back(*c < batch.width() ? batch.columns[*c] : Vector::constant(Datum::null()));
      continue;
    }
    QV_TRY(const bool whole, expressions_[i]->values_batch(batch, datums[i], kept[i]));
    if (whole) {
      out.columns.push_back(Vector::values(datums[i]));
      continue;
    }
    held[i].reserve(n);
    for (std::uint64_t r = 0; r < n; ++r) {
      QV_TRY(expr::tree::Computed v, expressions_[i]->value(batch, r));
      held[i].push_back(std::move(v));
    }
    datums[i].reserve(n);
    for (const auto& v : held[i]) datums[i].push_back(v.get());
    out.columns.push_back(Vector::values(datums[i]));
  }
  return next_->push(out);
}

// With offset 2 and limit 3 over two batches of four rows, the first push passes on its last two
// rows and answers false; the second passes on one and answers true.
Result<bool> Limit::push(const Batch& batch) {
  std::vector<std::uint32_t> rows;
  const std::uint64_t n = batch.logical_rows();
  for (std::uint64_t r = 0; r < n && emitted_ < limit_; ++r) {
    // Held at the maximum, because wrapping to zero would make later rows count as skipped again.
    if (seen_ != UINT64_MAX) ++seen_;
    if (seen_ > offset_) {
      ++emitted_;
      rows.push_back(static_cast<std::uint32_t>(batch.physical(r)));
    }
  }
  if (!rows.empty()) {
    QV_TRY(bool ignored, next_->push(with_selection(batch, rows)));
    (void)ignored;
  }
  return emitted_ >= limit_;
}

}  // namespace ops::row

namespace physical::chain {

Result<bool> HeldBefore::push(const Batch& batch) {
  selected_.clear();
  if (batch.logical_rows() == 0) return false;
  QV_TRY_VOID(ops::row::select_true(*predicate_, batch, selected_));
  if (selected_.empty()) return false;
  return next_->push(Batch{batch.columns, batch.rows, std::span<const std::uint32_t>(selected_)});
}

}  // namespace physical::chain
}  // namespace qv::exec
