#pragma once
// When a WHERE term implies the WHERE of a partial index, so that the index
// holds every row the term lets through: the term is the index's WHERE (an
// equality also with its sides swapped), or implies one side of it when it
// is an OR, or is never true for a NULL x when the WHERE is x IS NOT NULL;
// a term that is an OR implies it when both its sides do, an AND when one
// side does, a BETWEEN when one of its two comparisons does, and a CASE of
// one WHEN whose ELSE is absent, NULL or 0 when its WHEN does; a WHERE that
// is an AND is implied when both its sides are.

#include "sql/bound/bound.h"

namespace qv::sql::plan {

// Whether `term` is NULL or false whenever x is NULL: a comparison (not IS),
// IN, BETWEEN, LIKE or GLOB over x, arithmetic over x, their negations.
bool implies_not_null(const BoundExpr& term, const BoundExpr& x);

// Whether every row `term` holds for is one `predicate` holds for.
bool implies_predicate(const BoundExpr& term, const BoundExpr& predicate);

// Whether `implied` holds for `predicate`, or, for terms ANDed, for each of
// them on its own (each implied by a term of its own).
template <typename Implied>
bool implied_in_parts(const BoundExpr& predicate, const Implied& implied) {
  if (implied(predicate)) return true;
  const auto* both = predicate.as<BoundExpr::And>();
  return both != nullptr && implied_in_parts(*both->left, implied) && implied_in_parts(*both->right, implied);
}

}  // namespace qv::sql::plan
