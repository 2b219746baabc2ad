#pragma once
// A VALUES select: its rows evaluated once, each result column the value at
// its position in the row.

#include "base/result.h"
#include "exec/catalog.h"
#include "exec/params.h"
#include "exec/plan/run.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::join::store {

Result<physical::run::RunOutput> run_values(const sql::PhysicalPlan& plan, physical::params::Params& params,
                                            TreeCatalog& catalog);

}  // namespace qv::exec::join::store
