#pragma once
// A query that reads one table whole may read a narrower index of it in its
// place when the index's entries carry every column the query needs: the
// catalog names the candidate trees, and the first one over which the
// query's chain builds is used.

#include <memory>

#include "base/result.h"
#include "exec/catalog.h"
#include "exec/plan/stages.h"
#include "sql/bound/column_use.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::physical::stages {

// Whether the plan's aggregates give the same answer in any row order:
// count, min and max, and sum, total and avg of nothing, an integer literal,
// a row id or an INTEGER column (a sum of reals depends on the order).
bool aggregates_allow_covering(const sql::BoundSelect& select);

// Moves the lone full-scan stage of `prepared` to the first candidate index
// that is narrower than the table and over which a chain builds; false when
// none is taken, and when the table's own order answers the ORDER BY. An
// index without a layout is an error. `first_use`, when given, holds what
// the statement reads of its first source, learnt here if it is not yet.
Result<bool> move_to_covering_index(const sql::PhysicalPlan& plan, TreeCatalog& catalog, Prepared& prepared,
                                    std::shared_ptr<const sql::ColumnUse>* first_use = nullptr);

}  // namespace qv::exec::physical::stages
