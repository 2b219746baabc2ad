#pragma once
// CREATE VIRTUAL TABLE and DROP of a virtual table.

#include "base/result.h"
#include "engine/statements.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine::vtab {

// Makes the module's shadow tables, connects the new table (which begins,
// syncs and commits at once), then records it in the catalog.
Result<Outcome> create_virtual_table(DatabaseState& db, const CompiledStatement& compiled,
                                     const sql::BoundDirective::CreateVirtualTable& create);

// Whether a DROP TABLE names a virtual table.
bool is_virtual_table(DatabaseState& db, const sql::BoundDirective::Drop& drop);
// Removes the virtual table's catalog entry and the shadow tables its module made.
Result<Outcome> drop_virtual_table(DatabaseState& db, const sql::BoundDirective::Drop& drop);

}  // namespace qv::engine::vtab
