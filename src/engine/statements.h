#pragma once
// Statement preparation and execution: a statement's text is looked up in the
// plan cache and on a miss parsed, bound against the catalog snapshot,
// planned and prepared; running it hands a SELECT to the executor, a write
// to the write path inside a batch, a directive to the dispatcher. A failed
// statement is unwound as its error's unwind kind says; a statement nested
// inside another joins the running transaction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "exec/batch.h"
#include "exec/packed_rows.h"
#include "exec/params.h"
#include "exec/write/held_rows.h"
#include "value/value.h"

namespace qv::engine {

// What running one statement gives.
struct Outcome {
  std::vector<std::string> names;
  exec::RowSet rows;
  std::int64_t changes = 0;
  // A write's RETURNING rows, when the caller reads them from their bounded
  // store rather than from `rows` (a run given a packed store).
  std::shared_ptr<exec::dml::HeldRows> returned = nullptr;
};

namespace statements {

// The names of the columns a statement's rows have (a query's, a write's RETURNING).
std::vector<std::string> result_names(const CompiledStatement& compiled);
// The compiled form of the one statement `text` holds (its own text only).
Result<std::shared_ptr<const CompiledStatement>> prepare(DatabaseState& db, std::string_view text);
// What prepare answers for that text when the plan cache holds it, found by
// the text's bytes alone; null when prepare would have to compile.
std::shared_ptr<const CompiledStatement> cached(DatabaseState& db, std::string_view text);
// Runs a compiled statement with its parameters. With a store given, a
// query's rows are packed into it as they come (the outcome holds none, and
// its names may be left empty: the caller takes them from result_names); a
// failed query leaves the rows it made before the failure there.
Result<Outcome> execute(DatabaseState& db, const CompiledStatement& compiled, exec::physical::params::Params& params,
                        exec::PackedRows* packed = nullptr);
// A statement whose literals the plan cache lifts into parameters (an
// INSERT's rows, a SELECT's, UPDATE's or DELETE's comparison and SET
// literals), so that texts differing only in those literals share one
// compiled statement: run with the lifted values; none when the text does
// not qualify or its plan may depend on them.
Result<std::optional<Outcome>> execute_lifted(DatabaseState& db, std::string_view text);
// The parameters a caller running INSERT after INSERT of literals binds
// their values into, kept from one statement to the next so that each
// reuses what the last one allocated; each run starts them afresh.
struct LiftedParameters {
  exec::physical::params::Params params;
  std::vector<std::optional<Value>> values;
};
// The same for the first statement of a script, found without parsing it:
// run when it is such an INSERT, answering the offset where the rest of the
// script starts; none when it takes the ordinary road (nothing has run).
Result<std::optional<std::size_t>> execute_lifted_first(DatabaseState& db, std::string_view script,
                                                        LiftedParameters& kept);
// What prepare answers for such a statement's text (one statement): a compiled
// form of its own, without parameters, that runs the shared lifted form with
// the text's literals; null when the text takes the ordinary road.
Result<std::shared_ptr<const CompiledStatement>> prepare_lifted(DatabaseState& db, std::string_view text);
// Whether the statement may run once over a whole list of parameter rows:
// inside an open transaction, an INSERT whose VALUES are its positional
// parameters in order, into a plain table with no triggers, upserts,
// RETURNING, foreign keys or conflict clauses other than ABORT.
bool runs_rows_at_once(const DatabaseState& db, const CompiledStatement& compiled);
// Runs it once over the rows (each as many values as the statement has
// parameters), as the rows run one by one would count them: changes() 1,
// total_changes() up by every row written, last_insert_rowid() the last
// row's. None when it declines: a statement or rows that do not qualify, or
// a run that failed inside the transaction, which is then undone (with its
// counters), so that the rows can run one at a time.
Result<std::optional<Outcome>> execute_rows_at_once(DatabaseState& db, const CompiledStatement& compiled,
                                                    exec::RowSet rows);
// Prepares and runs every statement of the text in turn; the last outcome.
Result<Outcome> execute_all(DatabaseState& db, std::string_view text);
// The engine's own SQL, run inside the statement in progress.
Result<Outcome> run_internal_sql(DatabaseState& db, std::string_view text);

// The write statements (write_run.cpp): INSERT, UPDATE and DELETE through a write view.
Result<Outcome> run_write(DatabaseState& db, const CompiledStatement& compiled,
                          exec::physical::params::Params& params);
// The directives (directives.cpp).
Result<Outcome> run_directive(DatabaseState& db, const CompiledStatement& compiled);
// A table the engine makes for itself (sqlite_stat1), from its CREATE text.
Result<void> create_internal_table(DatabaseState& db, std::string_view name, const std::string& sql);

}  // namespace statements
}  // namespace qv::engine
