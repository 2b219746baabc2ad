#pragma once
// The nested-loop join: every outer row against every row of an inner side
// materialised as owned rows, an optional predicate tested on each joined
// pair. The inner rows are laid out once as columns; each outer row enters
// the joined batches as constant vectors beside a run of at most 2048 inner
// rows, so nothing is copied per pair and no push carries more than 2048
// rows. Kinds 0 to 5.

#include <vector>

#include "exec/expr/correlation.h"
#include "exec/expr/tree.h"
#include "exec/join/joined_rows.h"
#include "exec/sort/collect.h"

namespace qv::exec::join::loops {

class NestedLoopJoin final : public ops::collect::Sink {
 public:
  NestedLoopJoin(Kind kind, RowSet inner, expr::tree::EvalPtr predicate, ops::collect::SinkPtr next);
  // The declared widths: the outer row's until a batch comes (the NULLs of
  // a right join's unmatched rows), the inner row's while there are no inner rows.
  void set_widths(std::uint64_t outer, std::uint64_t inner) {
    outer_width_ = outer;
    if (inner_.empty()) inner_width_ = inner;
  }

  // Subqueries of the predicate that read the joined pair: their answers
  // are columns right after the pair, computed for every candidate.
  void with_correlations(std::vector<correlate::Correlation> correlations, TreeCatalog& catalog,
                         const physical::params::Params& params) {
    correlations_ = std::move(correlations);
    catalog_ = &catalog;
    params_ = params.without_subqueries();
  }

  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override;
  Result<void> reset() override;

 private:
  // Appends the answers of the correlations for every row of the candidate batch.
  Result<void> answer(Batch& joined, std::vector<std::vector<OwnedDatum>>& answers,
                      std::vector<std::vector<Datum>>& views);

  // The outer row alone, or followed by inner-width NULLs.
  Result<bool> push_alone(const Batch& batch, std::uint64_t row, bool with_nulls);

  RowSet inner_;
  std::vector<std::vector<Datum>> columns_;  // the inner rows column by column
  std::vector<std::uint8_t> matched_;
  std::vector<std::uint32_t> selected_;
  ops::collect::SinkPtr next_;
  std::uint64_t outer_width_ = 0;
  std::uint64_t inner_width_ = 0;
  expr::tree::EvalPtr predicate_;
  std::vector<correlate::Correlation> correlations_;
  TreeCatalog* catalog_ = nullptr;
  physical::params::Params params_;
  Kind kind_;
};

}  // namespace qv::exec::join::loops
