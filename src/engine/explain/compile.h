#pragma once
// EXPLAIN and EXPLAIN QUERY PLAN are answered when they compile: the
// listing's rows are kept in the compiled statement.

#include "base/result.h"
#include "engine/plan_cache.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::explain {

// Turns a compiled statement (bound, not yet planned) into the listing of
// what it does: EXPLAIN QUERY PLAN's plan rows or EXPLAIN's program rows.
Result<void> compile_listing(DatabaseState& db, CompiledStatement& compiled, bool query_plan);

}  // namespace qv::engine::explain
