#pragma once
// A bound SELECT as a physical plan: outer-join simplification, subquery
// flattening and pushdown, the term pool, the join order, one access path per
// source, the placement of the remaining conditions, the grouping, DISTINCT
// and ORDER BY decisions, and the compound arms planned one by one. Planning
// never fails: a condition no access path answers stays a filter.

#include <cstdint>

#include "sql/bound/bound.h"
#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"

namespace qv::sql::plan {

// The planner's entry for reads: the select (compound arms included) under `levers`.
PhysicalPlan plan_select_with(BoundSelect select, Levers levers);

// Whether the select may hold a subquery expression. A binder that bound
// none says so (Binder::bound_a_subquery), and the plan then takes
// has_subquery as false without looking; planning makes no subquery
// expression of its own.
enum class SubqueryExpressions : std::uint8_t { Maybe, None };
PhysicalPlan plan_select_with(BoundSelect select, Levers levers, SubqueryExpressions subqueries);

// The recursion: `in_compound` is set for a select with compound arms and
// for every arm (a compound member may absorb no LIMIT and no ORDER BY).
PhysicalPlan plan_select(BoundSelect select, Levers levers, bool in_compound);

// Turns LEFT, RIGHT and FULL joins whose null rows the WHERE clause rejects
// into the joins they then are.
void simplify_outer_joins(BoundSelect& select);

// Whether a condition is false or NULL whenever every column of `source` is NULL.
bool rejects_null_of(const BoundExpr& condition, SourceId source);

// Whether the select holds a subquery expression anywhere, its subquery
// sources' selects included (plan::holds_subquery, in bound_utilities.h,
// answers it for one expression).
bool select_holds_subquery(const BoundSelect& select);

}  // namespace qv::sql::plan
