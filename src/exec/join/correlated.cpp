/*
 * Answers the correlated subqueries row by row and pushes the batch on with one more column per
 * correlation. The first push after construction or reset builds working_ from a clone of base_
 * and the current slot values, and later pushes reuse it. All rows share one reader that follows
 * the loop variables.
 */
#include "exec/join/correlated.h"

#include <algorithm>

namespace qv::exec::correlate {

Correlated::Correlated(std::vector<Correlation> correlations, TreeCatalog& catalog,
                       const physical::params::Params& params, ops::collect::SinkPtr next)
    : base_(params.without_subqueries()), values_(params.slots()), correlations_(std::move(correlations)), catalog_(catalog),
      next_(std::move(next)) {
  keeps_probes_ = std::ranges::all_of(correlations_, [](const Correlation& c) { return c.probes_directly(); });
}

Result<bool> Correlated::push(const Batch& batch) {
  if (!working_) {
    physical::params::Params working = base_.clone();
    {
      auto from = values_->lock();
      auto into = working.slots()->lock();
      if (from.broken() || into.broken()) return fail(physical::params::broken_slots());
      into->copy_from(*from);
    }
    working_ = std::move(working);
  }
  const std::uint64_t n = batch.logical_rows();
  if (n == 0) return false;
  // Also covers the early return when an answer fails.
  struct LetGo {
    KeptProbes& kept;
    ~LetGo() { kept.let_go(); }
  } let_go{kept_};
  KeptProbes* kept = keeps_probes_ ? &kept_ : nullptr;
  // The answers of every row, each at its row's physical place.
  const std::size_t width = batch.width();
  // Sized by physical rows: if the first selected row is physical row 7, its answer goes to place
  // 7, which keeps the new columns in line with the selection passed on.
  std::vector<std::vector<OwnedDatum>> answers(correlations_.size(), std::vector<OwnedDatum>(batch.rows));
  // One reader for the batch, at the row and the correlation the loops are at.
  std::uint64_t physical = 0;
  std::size_t i = 0;
  const RowReader reader = [&](std::uint64_t p) -> Result<Datum> {
    if (p < width) return batch.columns[p].at(physical);
    const std::uint64_t earlier = p - width;
    // With width 3, position 4 means answer 1, which is readable once i is 2; before that it reads
    // as NULL.
    return earlier < i ? answers[earlier][physical].view() : Datum::null();
  };
  for (std::uint64_t r = 0; r < n; ++r) {
    physical = batch.physical(r);
    for (i = 0; i < correlations_.size(); ++i) {
      QV_TRY(Value v, correlations_[i].answer_from(catalog_, *working_, reader, kept));
      answers[i][physical] = OwnedDatum::from(std::move(v));
    }
  }
  std::vector<std::vector<Datum>> views(answers.size());
  Batch out;
  out.columns = batch.columns;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    views[i].reserve(answers[i].size());
    // These are views of the owned answers, so answers must live until the push below returns.
    for (const OwnedDatum& d : answers[i]) views[i].push_back(d.view());
    out.columns.push_back(Vector::values(views[i]));
  }
  out.rows = batch.rows;
  out.selection = batch.selection;
  kept_.let_go();  // the next operator may change the trees
  return next_->push(out);
}

}  // namespace qv::exec::correlate
