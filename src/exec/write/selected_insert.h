#pragma once
// INSERT ... SELECT into a table by the row path: the SELECT runs to its end
// first, so that it reads nothing the insert changed, its rows held in a
// store that spills past a bound; they are then read back in order and
// inserted in one pass, so that a statement over many rows holds a bounded
// amount and its triggers, AUTOINCREMENT sequence and last_insert_rowid()
// see the rows as one statement's.

#include "exec/catalog.h"
#include "exec/params.h"
#include "exec/write/cached_insert.h"
#include "exec/write/held_rows.h"
#include "exec/write/write.h"
#include "sql/bound/bound_insert.h"
#include "sql/bound/bound.h"

namespace qv::exec::dml::insert::selected {

// Whether the statement's selected rows may be held past the bound and read
// back one at a time: a table's (a view's rows go whole to its triggers).
bool inserts_held_rows(const sql::BoundInsert& statement);

// The rows of the SELECT, run to its end, in the order it made them.
Result<HeldRows> hold_selected(const sql::BoundSelect& select, TreeCatalog& catalog,
                               physical::params::Params& params);

// Inserts the rows not read yet from the store, in one pass.
Result<WriteOutcome> insert_held(const sql::BoundInsert& statement, HeldRows& rows, WriteTarget& target,
                                 physical::params::Params& params, cached::CacheCell& cell);

// Runs the SELECT, then inserts its rows.
Result<WriteOutcome> insert_selected(const sql::BoundInsert& statement, const sql::BoundSelect& select,
                                     WriteTarget& target, physical::params::Params& params, cached::CacheCell& cell);

}  // namespace qv::exec::dml::insert::selected
