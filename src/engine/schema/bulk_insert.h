#pragma once
// The bulk-load path of INSERT ... SELECT and of an INSERT run over many
// parameter rows at once: 1024 rows or more into an empty plain rowid table
// are built (each row checked as the row path checks it) into fresh trees
// for the table and each of its indexes, instead of being inserted one by
// one: the table's leaf by leaf while its rowids rise, each index's
// bottom-up from its ordered entries. A SELECT's rows
// stream into the load, which reports a failure as the row path would (the
// first row breaking a rule, under the rule the row path checks first). When
// the target does not qualify, or the rows meet any failure before the trees
// are stored while the table has a UNIQUE index (rows supplied whole) or a
// UNIQUE rule that ignores, replaces or keeps the rows before a collision
// (selected rows: held, spilling past a bound, and streamed into the load
// from a copy), the path declines and hands the rows back for the ordinary
// insert, whose conflict handling then reports the failure.

#include <optional>
#include <vector>

#include "base/result.h"
#include "engine/statements.h"
#include "engine/write_view.h"
#include "exec/write/held_rows.h"
#include "exec/write/write.h"

namespace qv::engine::schema {

struct BulkLoad {
  std::optional<Outcome> outcome;                      // the rows were stored
  std::optional<std::vector<exec::dml::Row>> rows;     // declined: the selected rows, when they were read
  std::optional<exec::dml::HeldRows> held;             // declined: the selected rows, held past a bound
};

// Source rows from which the path is tried.
inline constexpr std::size_t kBulkLoadRows = 1024;

// The rows come from the INSERT's SELECT, or are the rows supplied to a run
// over many parameter rows (taken from `supplied` when the path is tried).
Result<BulkLoad> bulk_insert(DatabaseState& db, const sql::BoundInsert& insert, WriteView& view,
                             exec::physical::params::Params& params,
                             std::optional<std::vector<exec::dml::Row>>& supplied);

}  // namespace qv::engine::schema
