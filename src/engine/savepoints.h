#pragma once
// Savepoints: named marks in the open batch. SAVEPOINT sets one (opening a
// batch when none is open, which the release of its outermost mark then
// commits), RELEASE drops a mark and every newer one keeping their changes,
// ROLLBACK TO undoes back to a mark, keeps it and drops the newer ones.
// Names match ASCII case-insensitively; a name means the newest mark
// bearing it. The marks themselves are the state's (state/savepoints.h),
// moved by DatabaseState::savepoint, release and rollback_to (savepoints.cpp).

#include "engine/statements.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine::statements {

// BEGIN, COMMIT, ROLLBACK [TO], SAVEPOINT, RELEASE: statements that run
// outside any statement mark, since they move the marks themselves.
bool controls_transaction(const CompiledStatement& compiled);
// SAVEPOINT, RELEASE and ROLLBACK TO.
Result<Outcome> run_savepoint_directive(DatabaseState& db, const sql::BoundDirective& directive);

}  // namespace qv::engine::statements
