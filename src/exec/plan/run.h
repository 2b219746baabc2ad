#pragma once
// Running a planned SELECT: its stages are prepared once (prepare_any), and
// each run builds the chain of operators from the output end (each step owns
// the chain built so far) around a collecting sink, reads the first stage
// into it, and hands back the collected rows with the result column names.
// Rows collected before a failure stay in the calling thread's partial-rows
// slot.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/plan/pipeline.h"
#include "exec/catalog.h"
#include "exec/packed_rows.h"
#include "exec/params.h"
#include "exec/plan/stages.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::physical::run {

struct RunOutput {
  RowSet rows;
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> description;
};

// The stages of any plan; none for a compound or windowed one.
Result<stages::Prepared> prepare_any(const sql::PhysicalPlan& plan, TreeCatalog& catalog);
// Builds the pipeline around a collecting sink that stops at `limit` rows, and runs it.
Result<RunOutput> run_prepared_limited(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                       const stages::Prepared& prepared, params::Params& params,
                                       std::optional<std::uint64_t> limit);
Result<RunOutput> run_prepared(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const stages::Prepared& prepared,
                               params::Params& params);
Result<RunOutput> run_any_prepared(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                   const stages::Prepared& prepared, params::Params& params);
// The rows of run_any_prepared packed into `out`: the plain pipeline packs
// them as they come, a compound, windowed or VALUES run what it collected.
// Gives the result column names. A failed run leaves the rows it had made in `out`.
Result<std::vector<std::string>> run_any_packed(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                const stages::Prepared& prepared, params::Params& params,
                                                PackedRows& out);
// Pushes the rows of run_any_prepared into `sink` without finishing it: the
// plain pipeline as its rows are made (a sink that asks to stop ends the
// run), a compound, windowed or VALUES select what it collected.
Result<void> run_any_into(const sql::PhysicalPlan& plan, TreeCatalog& catalog, const stages::Prepared& prepared,
                          params::Params& params, ops::collect::Sink& sink);
// Prepares the stages with the default hint and runs them once.
Result<RunOutput> run(const sql::PhysicalPlan& plan, TreeCatalog& catalog, params::Params& params);
Result<RunOutput> run_select(const sql::PhysicalPlan& plan, params::Params& params, TreeCatalog& catalog);

// The row id a plain lookup by row id looks for: one source read by its row
// id, no other condition, no LIMIT or OFFSET; none otherwise.
std::optional<Value> rowid_seek_key(const sql::PhysicalPlan& plan, params::Params& params);

// The chain of the plan around `sink` and the reader of its first stage
// (chain::build_prepared and chain::build_prepared_described).
Result<exec::chain::Pipeline> build_pipeline(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                       const stages::Prepared& prepared, params::Params& params,
                                       ops::collect::SinkPtr sink, bool described);

// The rows a failed run had collected, kept per thread until taken or cleared.
void keep_partial_rows(RowSet rows);
RowSet take_partial_rows();
void clear_partial_rows();

}  // namespace qv::exec::physical::run
