#pragma once
// Condition pushdown: a WHERE condition of the outer select that reads only
// one subquery source is also tested inside that subquery (or each arm of a
// compound subquery), rewritten over the subquery's result expressions; the
// outer select keeps its own copy. Beside it, the expression tests that say
// what may be moved or evaluated ahead of its rows, which the binder, the
// planner and the executor share.

#include <vector>

#include "sql/bound/bound.h"

namespace qv::sql::plan::pushdown {

// Whether the expression is a built-in scalar call of random, randomblob,
// changes, total_changes or last_insert_rowid.
bool is_volatile_function(const BoundExpr& expr);

// Whether the expression or any descendant (its children, never a
// subquery's block) is such a call.
bool calls_a_volatile_function(const BoundExpr& expr);

// The recursion step of calls_a_volatile_function.
bool holds_volatile_call(const BoundExpr& expr);

// Whether the expression may be moved into a subquery of `source`: nothing
// in it is a RAISE, a user or module function, a window or aggregate value, a
// sorter column, a subquery, a volatile call, or the rowid of `source`.
bool pushable(const BoundExpr& expr, SourceId source);

// Whether the condition gives the same value each time and reads no row that
// is not there yet: pushable, with no source's rowid ruled out.
bool is_repeatable_condition(const BoundExpr& expr);

// Rewrites `condition` over the result columns of `select`, the subquery of
// `source`: each column of `source` becomes a copy of its result
// expression, and the comparisons above recompute their affinity and
// collation from their new operands. False (the condition half rewritten)
// when a column has no result column or its result expression is not pushable.
bool substitute_columns(BoundExpr& condition, SourceId source, const BoundSelect& select);

// ANDs onto the select's WHERE a rewritten copy of each condition that reads
// only `source` and can be rewritten.
void push_into_select(BoundSelect& select, SourceId source, const BoundExprList& conditions);

// Pushes the conjuncts of the select's WHERE into its subquery sources where
// that is allowed.
void push_conditions(BoundSelect& select);

}  // namespace qv::sql::plan::pushdown
