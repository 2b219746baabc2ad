/*
 * Joins batches of outer rows to a fixed inner side by trying every pair, a chunk of inner rows at
 * a time. push builds the candidate batch, has answer add subquery results when there are
 * correlations, filters with the predicate and sends the survivors on. Outer rows whose fate
 * depends on having a match are settled by push_alone after their last chunk. Inner rows note
 * their matches in matched_ across all pushes, so the unmatched ones can come out only in finish.
 */
#include "exec/join/loops.h"

#include <algorithm>

#include "base/budget.h"
#include "exec/join/store.h"
#include "exec/sort/row.h"

namespace qv::exec::join::loops {

NestedLoopJoin::NestedLoopJoin(Kind kind, RowSet inner, expr::tree::EvalPtr predicate, ops::collect::SinkPtr next)
    : inner_(std::move(inner)), next_(std::move(next)), predicate_(std::move(predicate)), kind_(kind) {
  // The first row sets the width for all; with no inner rows it stays 0 until set_widths gives the
  // declared one.
  inner_width_ = inner_.empty() ? 0 : inner_.front().size();
  if (keeps_inner(kind_)) matched_.assign(inner_.size(), 0);
  columns_.resize(inner_width_);
  for (std::size_t c = 0; c < inner_width_; ++c) {
    columns_[c].reserve(inner_.size());
    // These views borrow from inner_, so its rows must stay unchanged for as long as the join
    // lives. A row shorter than the first reads NULL in the columns it lacks.
    for (const OwnedRow& row : inner_) columns_[c].push_back(c < row.size() ? row[c].view() : Datum::null());
  }
  selected_.reserve(kBatchRows);
}

Result<bool> NestedLoopJoin::push_alone(const Batch& batch, std::uint64_t row, bool with_nulls) {
  Batch one;
  one.rows = 1;
  const std::uint64_t physical = batch.physical(row);
  for (std::uint64_t c = 0; c < outer_width_; ++c) {
    QV_TRY(Datum d, batch.columns[c].at(physical));
    one.columns.push_back(Vector::constant(d));
  }
  if (with_nulls)
    for (std::uint64_t c = 0; c < inner_width_; ++c) one.columns.push_back(Vector::constant(Datum::null()));
  return next_->push(one);
}

Result<void> NestedLoopJoin::answer(Batch& joined, std::vector<std::vector<OwnedDatum>>& answers,
                                    std::vector<std::vector<Datum>>& views) {
  const std::uint64_t width = outer_width_ + inner_width_;
  joined.columns.resize(width);
  // Every answer slot exists before the first is filled, so a view taken of one answer is not
  // moved by storing the next.
  answers.assign(correlations_.size(), std::vector<OwnedDatum>(joined.rows));
  for (std::uint64_t r = 0; r < joined.rows; ++r) {
    for (std::size_t i = 0; i < correlations_.size(); ++i) {
      auto reader = [&](std::uint64_t p) -> Result<Datum> {
        if (p < width) return joined.columns[p].at(r);
        // Positions past the pair name other answers. Only earlier ones are ready: with a pair 5
        // wide, correlation 1 may read position 5, while position 6, its own, reads NULL.
        return p - width < i ? answers[p - width][r].view() : Datum::null();
      };
      QV_TRY(Value v, correlations_[i].answer_from(*catalog_, params_, reader));
      answers[i][r] = OwnedDatum::from(std::move(v));
    }
  }
  views.assign(answers.size(), {});
  for (std::size_t i = 0; i < answers.size(); ++i) {
    for (const OwnedDatum& d : answers[i]) views[i].push_back(d.view());
    joined.columns.push_back(Vector::values(views[i]));
  }
  return {};
}

Result<bool> NestedLoopJoin::push(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  outer_width_ = batch.width();
  const std::uint64_t n = batch.logical_rows();
  Batch joined;
  joined.columns.resize(outer_width_ + inner_width_);
  const bool alone = kind_ == Kind::Semi || kind_ == Kind::Anti;
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint64_t physical = batch.physical(r);
    for (std::uint64_t c = 0; c < outer_width_; ++c) {
      QV_TRY(Datum d, batch.columns[c].at(physical));
      joined.columns[c] = Vector::constant(d);
    }
    bool matched = false;
    for (std::size_t start = 0; start < inner_.size(); start += kBatchRows) {
      // Every chunk of inner rows: a cancel lands within one chunk's work.
      if (start > 0) QV_TRY_VOID(budget::check());
      const std::size_t count = std::min(kBatchRows, inner_.size() - start);
      for (std::uint64_t c = 0; c < inner_width_; ++c)
        joined.columns[outer_width_ + c] = Vector::values(std::span<const Datum>(columns_[c]).subspan(start, count));
      joined.rows = count;
      // The selection left by the previous chunk would hide rows of this one from the predicate.
      joined.selection.reset();
      if (predicate_) {
        std::vector<std::vector<OwnedDatum>> answers;
        std::vector<std::vector<Datum>> views;
        if (!correlations_.empty()) {
          QV_TRY_VOID(answer(joined, answers, views));
        }
        QV_TRY_VOID(ops::row::select_true(*predicate_, joined, selected_));
        // Cutting back to the pair's width also drops the vectors that read answers and views,
        // which end with this block, before the batch is pushed.
        joined.columns.resize(outer_width_ + inner_width_);  // the answers stay here
        if (selected_.empty()) continue;
        joined.selection = std::span<const std::uint32_t>(selected_);
      }
      // Reached only if the chunk has a surviving pair: without a predicate every pair survives,
      // otherwise selected_ is not empty.
      matched = true;
      // One match settles a Semi or Anti row, so the remaining chunks need no test and no joined
      // pair is pushed.
      if (alone) break;
      // matched_ has entries only for kinds that keep inner rows. Chunk positions are turned into
      // inner row numbers: position 3 of the chunk starting at 2048 marks row 2051.
      if (!matched_.empty()) {
        for (std::uint64_t i = 0; i < joined.logical_rows(); ++i) matched_[start + joined.physical(i)] = 1;
      }
      QV_TRY(bool stop, next_->push(joined));
      if (stop) return true;
    }
    bool stop = false;
    if (kind_ == Kind::Semi && matched) {
      QV_TRY(stop, push_alone(batch, r, false));
    } else if (kind_ == Kind::Anti && !matched) {
      QV_TRY(stop, push_alone(batch, r, false));
    } else if (keeps_outer(kind_) && !matched) {
      QV_TRY(stop, push_alone(batch, r, true));
    }
    if (stop) return true;
  }
  return false;
}

Result<void> NestedLoopJoin::finish() {
  if (keeps_inner(kind_)) {
    RowSet gathered;
    bool stop = false;
    for (std::size_t i = 0; i < inner_.size() && !stop; ++i) {
      if (matched_[i]) continue;
      // The row starts as outer_width_ NULLs, so inner values land in the same columns as in a
      // matched pair.
      OwnedRow row(outer_width_);
      row.insert(row.end(), inner_[i].begin(), inner_[i].end());
      gathered.push_back(std::move(row));
      if (gathered.size() == kBatchRows) {
        QV_TRY(stop, store::emit_any_rows(gathered, *next_));
        gathered.clear();
      }
    }
    // Sends the last partial batch, unless next_ has already asked to stop; next_ is finished in
    // both cases.
    if (!stop) {
      QV_TRY(bool ignored, store::emit_any_rows(gathered, *next_));
      (void)ignored;
    }
  }
  return next_->finish();
}

Result<void> NestedLoopJoin::reset() {
  // Only the match marks belong to a run; the inner rows and their column views are kept for the
  // next one.
  std::fill(matched_.begin(), matched_.end(), 0);
  return next_->reset();
}

}  // namespace qv::exec::join::loops
