#pragma once
// Read-only walks over the expressions a bound select holds at its own level.

#include <functional>

#include "sql/bound/bound.h"

namespace qv::sql {

// Calls `visit` with every top-level expression of the select itself: the ON
// conditions of its sources, WHERE, GROUP BY, HAVING, the result columns,
// ORDER BY, LIMIT, OFFSET, the arguments, FILTER and ORDER BY terms of its
// aggregates, the VALUES rows, and the arguments, FILTER, partitions, ORDER
// BY terms and frame offsets of its windows. Children are the caller's to
// walk; subquery sources and compound arms are not entered.
void for_each_own_expression(const BoundSelect& select, const std::function<void(const BoundExpr&)>& visit);

}  // namespace qv::sql
