#pragma once
// A virtual table whose module hands its rows out in the order a lone
// SELECT's ORDER BY asks (fts5's rank order): the plan keeps the module's
// answer and sorts nothing after the scan.

#include "base/result.h"
#include "sql/plan/physical_plan.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::vtab {

// Asks the module of the plan's lone virtual-table source the scan's index
// question; when the answer delivers the ORDER BY (and takes no IN list one
// value at a time), the answer is kept in the path and no sort is planned.
// A module that fails the question leaves the plan as it was.
Result<void> take_module_order(DatabaseState& db, sql::PhysicalPlan& plan);

}  // namespace qv::engine::vtab
