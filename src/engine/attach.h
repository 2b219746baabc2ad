#pragma once
// ATTACH and DETACH. Each attached database is a database state of its own
// (the main state holds them: state/attached.h): ATTACH opens (or makes)
// the file, or a new database in memory for '' and ':memory:', under a name
// as slot 2 + the number attached before it; DETACH closes it.

#include <string_view>

#include "base/result.h"
#include "engine/statements.h"
#include "sql/bound/bound_directive.h"
#include "vfs/contract.h"

namespace qv::engine {

class DatabaseState;

// Attaches the database at the path (made new when there is no file) under
// the name; an empty path or ":memory:" attaches a new database in memory.
Result<void> attach(DatabaseState& db, std::string_view path, std::string_view name);
// The same on a file system of the caller's.
Result<void> attach_on(DatabaseState& db, VfsRef vfs, const DbPath& path, std::string_view name);
Result<void> detach(DatabaseState& db, std::string_view name);

}  // namespace qv::engine

namespace qv::engine::statements {

Result<Outcome> run_attach_directive(DatabaseState& db, const sql::BoundDirective& directive);

}  // namespace qv::engine::statements
