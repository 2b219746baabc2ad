#pragma once
// Rebuilding a table's tree under a changed definition (a column added or
// dropped): every row of the old tree is carried over column by column, by
// name, into the new layout, a column the old table lacks taking the given
// value; the rows are bulk-built into a tree under a new tree id, the
// table's catalog rows name it, and the old tree's pages go back when the
// batch commits. The table's indexes keep their trees: their keys and the
// rows' identities do not change.

#include <string>

#include "base/result.h"
#include "engine/state.h"
#include "sql/bound/schema_info.h"
#include "tree/datum.h"
#include "tree/tree.h"

namespace qv::engine::schema {

// The table's catalog rows (its own, and a WITHOUT ROWID table's primary
// key, which shares its tree) name the freshly built tree under its new id,
// the table's row taking the new text when one is given; the old tree stays
// reachable by the batch's undo until it commits.
Result<void> name_rebuilt_tree(DatabaseState& db, std::uint64_t old_tree, std::uint64_t tree_id,
                               const tree::PagedTree& fresh, const std::string* new_sql);

Result<void> rebuild_table(DatabaseState& db, const sql::TableInfo& table, const std::string& new_sql,
                           const tree::OwnedDatum& added);

}  // namespace qv::engine::schema
