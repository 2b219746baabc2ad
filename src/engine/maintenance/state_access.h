#pragma once
// What the integrity check, the page accounting, the unchecked operations
// and the undo of a batch read and change of a database state's trees and
// catalog entries.

#include <cstdint>
#include <utility>
#include <vector>

#include "base/result.h"
#include "catalog/schema_entry.h"

namespace qv::engine {

class DatabaseState;

// The stored tree ids of the open trees, the catalog's among them,
// ascending; an imposter's tree is its index's, and is left out.
std::vector<std::uint64_t> open_tree_ids(const DatabaseState& db);
// Puts a catalog entry in place of the one with that id (logged in the batch).
Result<void> replace_catalog_entry(DatabaseState& db, std::int64_t id, const paged::SchemaEntry& entry);
// The stored tree id and root page of every tree open or dropped in the
// batch (imposters left out), and giving back, in a transaction of their
// own, the pages of those no longer open: the trees a ROLLBACK unnamed (a
// failure leaves them to the next open, which gives back what no tree uses).
std::vector<std::pair<std::uint64_t, std::uint64_t>> tree_roots(const DatabaseState& db);
void give_back_unnamed_trees(DatabaseState& db, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& roots);

}  // namespace qv::engine
