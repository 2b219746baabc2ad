#pragma once
// The first uniqueness rule a new or changed row breaks: the table key, then
// the UNIQUE indexes with trees of their own from the last declared to the
// first (a WITHOUT ROWID table checks its key last), the rules an upsert
// names first.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exec/write/index_entries.h"

namespace qv::exec::dml {

// Conflict actions: 0 ROLLBACK, 1 ABORT, 2 FAIL, 3 IGNORE, 4 REPLACE, 5 none.
using Action = std::uint8_t;
inline constexpr Action kRollback = 0, kAbort = 1, kFail = 2, kIgnore = 3, kReplace = 4, kNoAction = 5;

inline Action action_of(const std::optional<sql::ConflictAction>& a) {
  return a ? static_cast<Action>(*a) : kNoAction;
}
// The unwind kind an action gives the constraint error it raises.
inline UnwindKind unwind_of(Action action) {
  return action == kRollback ? UnwindKind::Rollback : action == kFail ? UnwindKind::Fail : UnwindKind::Abort;
}

struct Conflict {
  bool table_key = true;
  std::size_t index = 0;               // the index's position, when not the table key
  std::vector<OwnedDatum> key;         // the colliding row's key in the table tree
  DbError error;
  Action declared = kNoAction;         // the rule's own ON CONFLICT
};

// (1, 0) the table key, (2, n) the index at position n.
using Priority = std::vector<std::pair<int, std::size_t>>;

namespace unique {

// The declared action of the table key.
Action table_key_action(const TableInfo& table);
DbError rowid_conflict_error(const TableInfo& table);

Result<std::optional<Conflict>> first_conflict(const TableContext& context, const Row& row, const Row* old_row,
                                               const Priority& priority);

}  // namespace unique
}  // namespace qv::exec::dml
