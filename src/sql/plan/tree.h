#pragma once
// The EXPLAIN QUERY PLAN lines of the subquery expressions found in a set of
// expressions: each subquery planned and described under its heading.

#include <vector>

#include "sql/bound/bound.h"
#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"

namespace qv::sql::plan::tree {

// The lines of the subquery expressions of `root` (the WHERE clause, whose
// IN subqueries build a Bloom filter) and then of `list`, each subquery once,
// starting at depth 0.
std::vector<ExplainLine> subquery_nodes(const BoundExpr* root, const std::vector<const BoundExpr*>& list,
                                        Levers levers);

}  // namespace qv::sql::plan::tree
