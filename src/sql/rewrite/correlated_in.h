#pragma once
// Lowering of correlated IN subqueries, which the executor cannot run
// directly: each simple correlated `x [NOT] IN (SELECT r ...)` becomes EXISTS
// probes, inside a CASE where NULLs can make the answer unknown.

#include "sql/bound/bound_statement.h"

namespace qv::sql::correlated_in {

// Rewrites the statement in place: a SELECT, INSERT, UPDATE or DELETE with
// the steps of the triggers bound into it (trigger WHEN clauses excepted);
// directives are left alone. A statement without a correlated IN subquery is
// not changed.
void lower(BoundStatement& statement);

}  // namespace qv::sql::correlated_in
