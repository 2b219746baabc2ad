#pragma once
// IN over a list of constants, prepared once: the constants converted by the
// comparison's affinity and sorted under its collation, each operand then
// found by bisection. It answers as the item-by-item IN list does.

#include <optional>
#include <vector>

#include "exec/expr/tree.h"

namespace qv::exec::inset {

class InSet final : public expr::tree::Eval {
 public:
  static Result<expr::tree::EvalPtr> make(bool negated, expr::tree::EvalPtr operand, const std::vector<OwnedDatum>& values,
                                          std::optional<Affinity> affinity, Collation collation);
  Result<expr::tree::Computed> value(const Batch& batch, std::uint64_t row) const override;
  std::string_view name() const override { return "InSet"; }

 private:
  InSet(bool negated, expr::tree::EvalPtr operand, std::optional<Affinity> affinity, Collation collation)
      : negated_(negated), operand_(std::move(operand)), affinity_(affinity), collation_(collation) {}
  Value converted(Value v) const;

  bool negated_;
  expr::tree::EvalPtr operand_;
  std::optional<Affinity> affinity_;
  Collation collation_;
  std::vector<Value> sorted_;  // owned, converted, without NULLs
  bool has_null_ = false;
  bool empty_ = true;
};

}  // namespace qv::exec::inset
