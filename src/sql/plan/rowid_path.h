#pragma once
// Access paths that read a rowid table by rowid: one lookup, a list or a
// range of rowids taken straight from the terms, and MULTI-INDEX OR, which
// answers an OR of conditions by giving every arm its own rowid or index path
// and uniting the rowids found (the OR itself stays a filter).

#include <optional>

#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"
#include "sql/plan/terms.h"

namespace qv::sql::plan {

// A RowidEq (at any position), or for the outermost source a RowidIn or a
// RowidRange; marks the terms it uses.
std::optional<AccessPath> path_from_terms(const Placement& place, const TableInfo& table,
                                          const BoundExprList& terms, Consumed& consumed);

// A MultiIndexOr for the first OR term whose every arm (2 to 64 of them) has
// a path of its own; consumes nothing.
std::optional<AccessPath> multi_index_or(const Placement& place, const BoundSource& source,
                                         const BoundExprList& terms, const Consumed& consumed, Levers levers);

// The path of one OR arm: a RowidEq or RowidIn from its conjuncts, else an
// index seek or bound-free seek union of the rowid table; none fails the OR.
std::optional<AccessPath> plan_or_arm(const Placement& place, const BoundSource& source, const BoundExpr& arm,
                                      Levers levers);

}  // namespace qv::sql::plan
