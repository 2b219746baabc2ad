#pragma once
// Small folding rules the source builders and the lowering share: a datum
// under an affinity code, whether an expression reads no row, and whether
// it reads a parameter.

#include <cstdint>

#include "sql/bound/bound.h"
#include "exec/batch.h"

namespace qv::exec::chain {

// The datum under an affinity code (that of Affinity, or 6 and above for
// none): unchanged for none and for an integer under NUMERIC or
// INTEGER; NULL when the conversion fails.
OwnedDatum apply_affinity_owned(const OwnedDatum& datum, std::uint8_t affinity);

// No column, row id, RAISE, table-valued call, window or aggregate
// reference, sorter column or correlated subquery anywhere in it.
bool expr_is_constant(const sql::BoundExpr& expr);

// A parameter reference anywhere in it.
bool contains_parameter(const sql::BoundExpr& expr);

}  // namespace qv::exec::chain
