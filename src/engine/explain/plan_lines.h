#pragma once
// EXPLAIN QUERY PLAN lines of any statement: a SELECT's plan; an INSERT's
// source SELECT, or the subqueries in its VALUES; how an UPDATE or a DELETE
// finds its rows (its key query's plan); "a directive" or "nothing".

#include <vector>

#include "base/result.h"
#include "sql/bound/bound_statement.h"
#include "sql/plan/physical_plan.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::explain {

Result<std::vector<sql::ExplainLine>> plan_lines(DatabaseState& db, const sql::BoundStatement& bound);

}  // namespace qv::engine::explain
