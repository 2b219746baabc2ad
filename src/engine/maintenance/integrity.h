#pragma once
// The integrity check of the open database: the file's page count, the
// structure of every open tree (in ascending tree id), the page accounting
// and, for the full check, every index's entries against the rows of its
// table. The first fault found is the check's error; nothing is changed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/state.h"

namespace qv::engine::maintenance {

// The quick check stops after the page accounting; the full one goes on to
// the index contents.
Result<void> check_trees_to(DatabaseState& db, bool full);
inline Result<void> check_trees(DatabaseState& db) { return check_trees_to(db, true); }

struct IntegrityOptions {
  bool quick = false;
  // Faults to report at most; the check stops at its first, so any count
  // above 0 gives the same rows (0 or less counts as 100).
  std::int64_t max_errors = 100;
  // Only this table's trees and indexes (any letter case); the page
  // accounting, which needs every tree, is then left out.
  std::optional<std::string> table;
};

// PRAGMA integrity_check and quick_check: one row, "ok" or the message of the
// fault found. An error only for a table that does not exist ("no such
// table: <name>").
Result<std::vector<std::string>> integrity_check(DatabaseState& db, const IntegrityOptions& options);

}  // namespace qv::engine::maintenance
