#pragma once
// The AND terms of a condition, in two forms:
// - split_conjunction borrows: pointers into the condition, an AND split into
//   its sides left first, nothing else split (the index-hint check uses it);
// - conjunction copies: owned terms, where a BETWEEN that is not negated
//   over a plain column or rowid also becomes two comparisons (operand >= low
//   under the low rules, then operand <= high under the high rules). The
//   planner's term pool and the executor use this form.

#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql::plan {

// The conjuncts of an AND tree, left to right, borrowed from it; a BETWEEN
// stays one term (conjunction splits it); none for an absent expression.
std::vector<const BoundExpr*> split_conjunction(const BoundExpr* expr);

// Owned copies of the conjuncts, a BETWEEN over a column or rowid split in two
// (split_conjunction borrows and splits nothing but AND).
BoundExprList conjunction(const BoundExpr& condition);
// The same, appended to `out`.
void append_conjuncts(const BoundExpr& condition, BoundExprList& out);

// `left AND right`; either may be absent.
OptionalExpr and_of(OptionalExpr left, OptionalExpr right);
// The terms ANDed left to right (first, then (that AND next) ...); absent when empty.
OptionalExpr and_all(BoundExprList terms);

}  // namespace qv::sql::plan
