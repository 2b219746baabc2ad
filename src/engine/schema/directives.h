#pragma once
// The schema-change directives: CREATE INDEX (of the engine's own trees),
// REINDEX and ALTER TABLE. Each runs inside the statement's batch and ends
// by loading the schemas again; the runner undoes a failed one back to its
// mark and commits when no explicit batch is open.

#include "base/result.h"
#include "engine/statements.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine::schema {

Result<Outcome> create_index(DatabaseState& db, const CompiledStatement& compiled,
                             const sql::BoundDirective::CreateIndex& create);
Result<Outcome> reindex(DatabaseState& db, const sql::BoundDirective::Reindex& reindex);
Result<Outcome> alter_table(DatabaseState& db, const CompiledStatement& compiled,
                            const sql::BoundDirective::AlterTable& alter);

}  // namespace qv::engine::schema
