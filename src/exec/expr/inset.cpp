/*
 * Answers IN and NOT IN against a fixed list of constants. make converts the constants, turns
 * NULLs into a flag and sorts the rest; value then converts each operand the same way and bisects.
 * Both sides must share one conversion and one ordering, or the search would miss members.
 */
#include "exec/expr/inset.h"

#include <algorithm>

#include "value/affinity.h"
#include "value/compare.h"

namespace qv::exec::inset {

Value InSet::converted(Value v) const {
  if (!affinity_ || *affinity_ == Affinity::Blob) return v;
  // Text affinity changes only numbers and the remaining affinities only text, so other values
  // skip the conversion.
  const bool changes = *affinity_ == Affinity::Text ? (v.is_integer() || v.is_real()) : v.is_text();
  if (!changes) return v;
  Result<Value> out = affinity::apply_affinity(v, *affinity_, TextEncoding::Utf8);
  return out ? std::move(*out) : v;
}

Result<expr::tree::EvalPtr> InSet::make(bool negated, expr::tree::EvalPtr operand, const std::vector<OwnedDatum>& values,
                                        std::optional<Affinity> affinity, Collation collation) {
  std::unique_ptr<InSet> set(new InSet(negated, std::move(operand), affinity, collation));
  set->empty_ = values.empty();
  for (const OwnedDatum& d : values) {
    if (d.kind() == DatumKind::Null) {
      set->has_null_ = true;
      continue;
    }
    QV_TRY(Value owned, tree::datum::owned_value(d));
    set->sorted_.push_back(set->converted(std::move(owned)));
  }
  std::ranges::sort(set->sorted_, [&](const Value& a, const Value& b) {
    return compare::compare_values(a, b, collation) < 0;
  });
  return expr::tree::EvalPtr(std::move(set));
}

Result<expr::tree::Computed> InSet::value(const Batch& batch, std::uint64_t row) const {
  // An empty list is decided before the operand is read, so even NULL IN () is 0.
  if (empty_) return expr::tree::Computed::integer(negated_ ? 1 : 0);
  QV_TRY(expr::tree::Computed x, operand_->value(batch, row));
  if (x.is_null()) return expr::tree::Computed::null();
  const Value v = converted(expr::value_of(x.get()));
  const bool found = std::ranges::binary_search(sorted_, v, [&](const Value& a, const Value& b) {
    return compare::compare_values(a, b, collation_) < 0;
  });
  if (found) return expr::tree::Computed::integer(negated_ ? 0 : 1);
  // With a NULL in the list a miss is unknown: 3 IN (1, NULL) is NULL, while 1 IN (1, NULL) is 1.
  if (has_null_) return expr::tree::Computed::null();
  return expr::tree::Computed::integer(negated_ ? 1 : 0);
}

}  // namespace qv::exec::inset
