#pragma once
// A table-valued function or virtual table whose arguments read the rows
// before it in a join: for every outer row its guards are tested, its
// arguments evaluated, its rows asked of the catalog, and the joined rows
// (outer values, then the module's, padded or cut to its width) sent on. A
// LEFT join keeps an outer row that found no row, NULL-extended.

#include <vector>

#include "exec/expr/tree.h"
#include "exec/sort/collect.h"
#include "exec/catalog.h"

namespace qv::exec::lateral {

class LateralModule final : public ops::collect::Sink {
 public:
  LateralModule(VirtualCall call, std::vector<expr::tree::EvalPtr> guards, std::vector<expr::tree::EvalPtr> arguments,
                expr::tree::EvalPtr residual, std::uint64_t module_width, bool left, TreeCatalog& catalog,
                ops::collect::SinkPtr next);
  Result<bool> push(const Batch& batch) override;
  Result<void> finish() override { return next_->finish(); }
  Result<void> reset() override { return next_->reset(); }

 private:
  VirtualCall call_;
  std::vector<expr::tree::EvalPtr> guards_;
  std::vector<expr::tree::EvalPtr> arguments_;
  expr::tree::EvalPtr residual_;  // over the joined row
  std::uint64_t module_width_;
  bool left_;
  TreeCatalog& catalog_;
  ops::collect::SinkPtr next_;
};

}  // namespace qv::exec::lateral
