/*
 * Runs outer rows one by one through the probe pipeline, which leaves its finds in answers_, and
 * gathers the results in outer order for next_.
 */
#include "exec/join/probed.h"

#include "base/budget.h"
#include "exec/join/joined_rows.h"
#include "exec/join/store.h"

namespace qv::exec::join::probed {

Result<bool> ProbedOuterJoin::push(const Batch& batch) {
  QV_TRY_VOID(budget::check());
  const std::uint64_t width = batch.width();
  RowSet out;
  for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
    QV_TRY(OwnedRow outer, joined_rows(batch, r, width));
    answers_->clear();
    // The probe's stop is not passed on: it concerns this one outer row, and the rows after it
    // must still be probed.
    QV_TRY(bool ignored, ops::collect::emit_rows(std::span<const OwnedRow>(&outer, 1), *probe_));
    (void)ignored;
    if (answers_->empty()) {
      // NULLs fill the inner columns, giving the row the width of a joined one.
      outer.resize(width + inner_width_);
      out.push_back(std::move(outer));
    } else {
      for (OwnedRow& row : *answers_) out.push_back(std::move(row));
      answers_->clear();
    }
    if (out.size() >= kBatchRows) {
      QV_TRY(bool stop, store::emit_any_rows(out, *next_));
      if (stop) return true;
      out.clear();
    }
  }
  return store::emit_any_rows(out, *next_);
}

Result<void> ProbedOuterJoin::reset() {
  answers_->clear();
  QV_TRY_VOID(probe_->reset());
  return next_->reset();
}

}  // namespace qv::exec::join::probed
