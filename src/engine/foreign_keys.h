#pragma once
// The foreign-key check list: a check the write path deferred to the end of
// its statement (an enforcement trigger found a violation) is settled by
// running the key's violation query over the table's own database once the
// statement's rows are all written; a check of a DEFERRABLE INITIALLY
// DEFERRED key waits for COMMIT.

#include <string>
#include <vector>

#include "base/result.h"
#include "engine/state.h"

namespace qv::engine::foreign_keys {

// The deferred checks of one statement, by enforcement trigger name: fails
// with "FOREIGN KEY constraint failed" when a violation stands; a check of a
// deferred key is kept on the batch instead.
Result<void> settle_statement(DatabaseState& db, const std::vector<std::string>& identities);
// The checks kept on the batch, at its commit.
Result<void> settle_commit(DatabaseState& db);
// With foreign keys on, the ON DELETE actions of the keys that lie on a
// cycle of references, applied after a statement in rounds until a round
// changes nothing: the row-level actions stop where a cycle would run them
// into themselves (a self-referencing CASCADE reaches only the first level).
// Fails with MISUSE when a millionth round still changes rows.
Result<void> settle_cyclic_actions(DatabaseState& db);

}  // namespace qv::engine::foreign_keys
