#pragma once
// What a statement asks of a virtual table's cursor: the columns it reads of
// the table, less those only the conditions the table's scan applies itself
// read. A MATCH, or a condition on a hidden column, taken by the module is
// applied in the scan (by the module, or by the engine where the module
// leaves it, which fetches that column for its own check): no later test
// reads the column again, so the cursor need not produce it for the row.

#include <vector>

#include "sql/bound/bound.h"
#include "sql/bound/column_use.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::chain {

// The WHERE and ON terms a planned virtual-table scan applies in its scan:
// each usable constraint that is a MATCH or names a hidden column. Empty for
// any other source. The terms point into `source`.
std::vector<const sql::BoundExpr*> terms_applied_by_scan(const sql::PlannedSource& source);

// The columns, rowid and module functions the statement reads of `source`,
// a virtual table scanned by `plan`: those the select reads, without what
// only an occurrence of a term its scan applies reads. For any other
// source, what the select reads.
sql::ColumnUse virtual_columns(const sql::PhysicalPlan& plan, const sql::PlannedSource& source);

}  // namespace qv::exec::chain
