#pragma once
// Whether a WHERE term is never true for a row whose x is NULL, so that it
// implies x IS NOT NULL (the WHERE of a partial index): a comparison with x
// on either side, x IN (a list), x BETWEEN a AND b.

#include "sql/bound/bound.h"

namespace qv::sql::plan {

bool implies_not_null(const BoundExpr& term, const BoundExpr& x);

}  // namespace qv::sql::plan
