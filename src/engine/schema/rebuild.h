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

namespace qv::engine::schema {

Result<void> rebuild_table(ImportedDatabase& db, const sql::TableInfo& table, const std::string& new_sql,
                           const tree::OwnedDatum& added);

}  // namespace qv::engine::schema
