#pragma once
// INSERT ... SELECT by the row path: the SELECT runs to its end first, so
// that it reads nothing the insert changed, its rows held in a store that
// spills past a bound; they are then inserted a slice at a time, so that a
// statement over many rows holds a bounded amount. A statement with
// triggers takes its rows in one pass (what its triggers read of
// last_insert_rowid() is carried from row to row within a pass), and so
// does one into an AUTOINCREMENT table.

#include <cstddef>

#include "exec/write/cached_insert.h"
#include "exec/write/write.h"
#include "sql/bound/bound_insert.h"

namespace qv::exec::dml::insert::selected {

// The rows inserted in one pass.
inline constexpr std::size_t kSliceRows = 4096;

// Whether the statement's selected rows may be inserted a slice at a time.
bool inserts_in_slices(const sql::BoundInsert& statement);

// Runs the SELECT, then inserts its rows in slices; the outcome is that of
// one pass over every row.
Result<WriteOutcome> insert_selected(const sql::BoundInsert& statement, const sql::BoundSelect& select,
                                     WriteTarget& target, physical::params::Params& params, cached::CacheCell& cell);

}  // namespace qv::exec::dml::insert::selected
