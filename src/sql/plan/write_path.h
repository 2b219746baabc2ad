#pragma once
// How UPDATE and DELETE find the rows they change: a rowid path or an index
// path from the WHERE clause when one is not dearer than reading the whole
// table, else a full scan.

#include "sql/bound/bound.h"
#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"

namespace qv::sql::plan {

// The path to the rows of `table` (read as source `source` in `condition`)
// that `condition` may select; never covering, at worst a full scan.
AccessPath write_path_with(const TableInfo& table, SourceId source, const BoundExpr* condition, Levers levers);

}  // namespace qv::sql::plan
