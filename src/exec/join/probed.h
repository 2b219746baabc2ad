#pragma once
// The probed outer join: every outer row is run through an inner pipeline
// that leaves the joined rows it found in a shared list; an outer row that
// found none comes out NULL-extended. Rows go on in batches of at most 2048
// as they gather.

#include "exec/sort/collect.h"

namespace qv::exec::join::probed {

class ProbedOuterJoin final : public ops::collect::Sink {
 public:
  ProbedOuterJoin(ops::collect::SinkPtr probe, ops::collect::SharedRows answers, ops::collect::SinkPtr next,
                  std::uint64_t inner_width)
      : probe_(std::move(probe)), answers_(std::move(answers)), next_(std::move(next)), inner_width_(inner_width) {}
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return next_->finish(); }
  Result<void> reset() override;

 private:
  ops::collect::SinkPtr probe_;
  ops::collect::SharedRows answers_;
  ops::collect::SinkPtr next_;
  std::uint64_t inner_width_;
};

}  // namespace qv::exec::join::probed
