#pragma once
// The expression test that decides whether a condition calls a function whose
// value may change between calls with the same arguments. The binder, the
// planner and the executor all use it before they move or pre-evaluate an
// expression.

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

}  // namespace qv::sql::plan::pushdown
