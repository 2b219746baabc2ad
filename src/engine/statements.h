#pragma once
// Statement preparation and execution: a statement's text is looked up in the
// plan cache and on a miss parsed, bound against the catalog snapshot,
// planned and prepared; running it hands a SELECT to the executor, a write
// to the write path inside a batch, a directive to the dispatcher. A failed
// statement is unwound as its error's unwind kind says; a statement nested
// inside another joins the running transaction.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "exec/batch.h"
#include "exec/params.h"

namespace qv::engine {

// What running one statement gives.
struct Outcome {
  std::vector<std::string> names;
  exec::RowSet rows;
  std::int64_t changes = 0;
};

namespace statements {

// The names of the columns a statement's rows have (a query's, a write's RETURNING).
std::vector<std::string> result_names(const CompiledStatement& compiled);
// The compiled form of the one statement `text` holds (its own text only).
Result<std::shared_ptr<const CompiledStatement>> prepare(DatabaseState& db, std::string_view text);
// What prepare answers for that text when the plan cache holds it, found by
// the text's bytes alone; null when prepare would have to compile.
std::shared_ptr<const CompiledStatement> cached(DatabaseState& db, std::string_view text);
// Runs a compiled statement with its parameters.
Result<Outcome> execute(DatabaseState& db, const CompiledStatement& compiled, exec::physical::params::Params& params);
// An INSERT whose literals the plan cache lifts into parameters, so that
// texts differing only in their literals share one compiled statement: run
// with the lifted values; none when the text does not qualify.
Result<std::optional<Outcome>> execute_lifted(DatabaseState& db, std::string_view text);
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
