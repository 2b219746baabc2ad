/*
 * Converts one datum under an affinity code and answers two questions about a bound expression by
 * walking its tree depth first, stopping at the first node that settles the answer.
 */
#include "exec/plan/constant_folding.h"

#include "exec/expr/tree.h"
#include "value/affinity.h"

namespace qv::exec::chain {

OwnedDatum apply_affinity_owned(const OwnedDatum& datum, std::uint8_t affinity) {
  const bool numeric = affinity == static_cast<std::uint8_t>(Affinity::Numeric) ||
                       affinity == static_cast<std::uint8_t>(Affinity::Integer);
  // Codes past FlexNum leave here, so the cast to Affinity below sees no code above it.
  if (affinity > static_cast<std::uint8_t>(Affinity::FlexNum) || (numeric && datum.kind() == DatumKind::Integer))
    return datum;
  Result<Value> converted = affinity::apply_affinity(expr::value_of(datum.view()), static_cast<Affinity>(affinity),
                                                     TextEncoding::Utf8);
  // The error is dropped, so a caller cannot tell a failed conversion from a NULL result.
  if (!converted) return OwnedDatum::null();
  return OwnedDatum::from(*converted);
}

bool expr_is_constant(const sql::BoundExpr& expr) {
  using E = sql::BoundExpr;
  if (expr.as<E::Column>() || expr.as<E::Rowid>() || expr.as<E::Raise>() || expr.as<E::VirtualFunction>() ||
      expr.as<E::WindowRef>() || expr.as<E::Aggregate>() || expr.as<E::SorterColumn>())
    return false;
  if (const auto* sub = expr.as<E::Subquery>(); sub && sub->block && !sub->block->correlations.empty()) return false;
  for (const sql::BoundExpr* child : expr.children())
    if (!expr_is_constant(*child)) return false;
  // Parameters count as constant: ?1 + 2 passes here, while contains_parameter also returns true
  // for it.
  return true;
}

bool contains_parameter(const sql::BoundExpr& expr) {
  if (expr.as<sql::BoundExpr::Parameter>()) return true;
  for (const sql::BoundExpr* child : expr.children())
    if (contains_parameter(*child)) return true;
  return false;
}

}  // namespace qv::exec::chain
