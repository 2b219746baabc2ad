// Running one INSERT over many rows of parameter values in one pass.
#include "engine/statements.h"

#include <array>

#include "exec/write/bulk.h"

namespace qv::engine::statements {

// Takes only an INSERT with a bound table, inside an explicit batch, that the bulk path accepts.
// execute_rows_at_once repeats this test, then runs every row through one execute call or answers
// an empty optional: no outcome, and no error either.
bool runs_rows_at_once(const DatabaseState& db, const CompiledStatement& compiled) {
  if (!db.in_explicit_batch() || compiled.kind != CompiledStatement::Kind::Insert) return false;
  const sql::BoundInsert* insert = compiled.bound.insert();
  return insert && insert->table && exec::dml::insert::bulk::runs_rows_at_once(*insert);
}

Result<std::optional<Outcome>> execute_rows_at_once(DatabaseState& db, const CompiledStatement& compiled,
                                                    exec::RowSet rows) {
  if (!runs_rows_at_once(db, compiled) || rows.empty()) return std::optional<Outcome>();
  const std::size_t width = compiled.parameters.count;
  // One row of the wrong width declines the whole set before anything runs: with two parameters,
  // rows of 2, 2 and 3 values give an empty optional.
  for (const exec::OwnedRow& row : rows)
    if (row.size() != width) return std::optional<Outcome>();
  const SessionCounters& now = db.counters();
  // Copied by value, because `now` refers to the live counters.
  const std::array<std::int64_t, 4> before{now.last_insert_rowid, now.changes, now.total_changes,
                                           now.database_changes};
  exec::physical::params::Params params;
  params.supply_rows(std::move(rows));
  Result<Outcome> out = execute(db, compiled, params);
  if (!out) {
    // The transaction a failing statement ends is not the caller's to go on in.
    if (!db.in_explicit_batch()) return fail(std::move(out.error()));
    // The batch is still open here, so the error is dropped and the counters return to their
    // earlier values.
    SessionCounters& counters = db.counters();
    counters.last_insert_rowid = before[0];
    counters.changes = before[1];
    counters.total_changes = before[2];
    counters.database_changes = before[3];
    return std::optional<Outcome>();
  }
  // Three rows leave 1 here, not 3; total_changes stays as execute left it.
  db.counters().changes = 1;
  return std::optional<Outcome>(std::move(*out));
}

}  // namespace qv::engine::statements
