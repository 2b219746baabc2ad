#pragma once
// Running a planned SELECT: the chain of operators is built from the output
// end (each step owns the chain built so far), the first source is read into
// it, and the collected rows come back with the result column names. Rows
// collected before a failure stay in the calling thread's partial-rows slot.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/physical/catalog.h"
#include "exec/physical/params.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::physical::run {

struct RunOutput {
  RowSet rows;
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> description;
};

Result<RunOutput> run_select(const sql::PhysicalPlan& plan, params::Params& params, TreeCatalog& catalog);

// The rows a failed run had collected, kept per thread until taken or cleared.
void keep_partial_rows(RowSet rows);
RowSet take_partial_rows();
void clear_partial_rows();

}  // namespace qv::exec::physical::run
