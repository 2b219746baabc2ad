#pragma once
// Stages whose rows are held in memory: a subquery's rows (shared ones kept
// once per run), the queued rows of a recursive expression's own reference,
// a virtual table's rows, or a table read whole.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "exec/plan/stages.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::chain {

Result<RowSet> materialise_stage(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                 physical::params::Params& params, const physical::stages::Stage& stage,
                                 std::optional<std::uint64_t> row_cap);

// Whether run_held_stage pushes the source's rows as they are made rather
// than holding them first: a virtual table's, a recursive CTE's, and a FROM
// subquery's that reads no outer row and is not shared with other readers.
bool streams_when_held(const sql::PlannedSource& source);

// Pushes the stage's rows into the sink, then finishes it: those of a source
// that streams_when_held as they are made, any other as materialise_stage
// holds them.
Result<void> run_held_stage(const sql::PhysicalPlan& plan, TreeCatalog& catalog, physical::params::Params& params,
                            const physical::stages::Stage& stage, ops::collect::Sink& sink);

// The planned source a stage reads; code 21 when the plan has no such source.
Result<const sql::PlannedSource*> stage_source(const sql::PhysicalPlan& plan, const physical::stages::Stage& stage);

}  // namespace qv::exec::chain
