#pragma once
// ATTACH and DETACH as statements. The databases themselves are
// DatabaseState's (attach.cpp): ATTACH opens (or makes) the file, or a new
// database in memory for '' and ':memory:', under a name; DETACH closes it.

#include "engine/statements.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine::statements {

Result<Outcome> run_attach_directive(DatabaseState& db, const sql::BoundDirective& directive);

}  // namespace qv::engine::statements
