#pragma once
// INSERT, UPDATE and DELETE on a virtual table: each row becomes one change
// handed to the table's module.

#include "base/result.h"
#include "engine/statements.h"
#include "exec/write_target.h"
#include "ext/vtab/module.h"

namespace qv::engine::vtab {

// One change through the module of the connected table `name` (database
// `database`): the modules begin with the batch's first such write, and the
// running statement opens its module savepoint. Answers the rowid written.
Result<std::optional<std::int64_t>> write_through_module(DatabaseState& db, std::uint64_t database,
                                                         std::string_view name, const ::qv::vtab::RowChange& change);

// Runs an INSERT, UPDATE or DELETE whose target is a virtual table.
Result<Outcome> run_module_write(DatabaseState& db, const CompiledStatement& compiled,
                                 exec::physical::params::Params& params);

// The writes into virtual tables a statement's triggers deferred, in order;
// the number of rows they wrote.
Result<std::int64_t> apply_module_writes(DatabaseState& db, std::vector<exec::dml::ModuleWrite> writes);

}  // namespace qv::engine::vtab
