#pragma once
// The operator that answers correlated subqueries for every row passing
// through it and hands the row on with the answers appended as columns, in
// the order of its correlations (a later one may read an earlier answer as
// a column past the input row). Each run starts from the values then in the
// slots of the parameters it was built with, so a chain run again with new
// values answers with them.

#include <vector>

#include "exec/expr/correlation.h"
#include "exec/join/key_probe.h"
#include "exec/sort/collect.h"

namespace qv::exec::correlate {

class Correlated final : public ops::collect::Sink {
 public:
  Correlated(std::vector<Correlation> correlations, TreeCatalog& catalog, const physical::params::Params& params,
             ops::collect::SinkPtr next);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return next_->finish(); }
  Result<void> reset() override {
    working_.reset();
    return next_->reset();
  }

 private:
  physical::params::Params base_;
  physical::params::SharedSlots values_;
  std::optional<physical::params::Params> working_;
  std::vector<Correlation> correlations_;
  // When every answer is a direct probe, nothing runs between the probes of
  // one batch: their leaves are kept until the batch goes on.
  bool keeps_probes_ = false;
  KeptProbes kept_;
  TreeCatalog& catalog_;
  ops::collect::SinkPtr next_;
};

}  // namespace qv::exec::correlate
