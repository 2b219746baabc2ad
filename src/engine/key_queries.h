#pragma once
// The key queries of UPDATE and DELETE of a table: the SELECT that reads the
// key of every row the statement changes, with its ORDER BY and index hint.
// The write runs them; EXPLAIN QUERY PLAN shows how they read.

#include <vector>

#include "base/result.h"
#include "exec/catalog.h"
#include "sql/bound/bound_update.h"

namespace qv::engine::key_queries {

// UPDATE ... FROM computes its SET values in the join: `values` gets them,
// one key-query column each; empty without FROM sources.
Result<sql::BoundSelect> of_update(const sql::BoundUpdate& update, const exec::TreeLayout& layout,
                                   std::vector<sql::BoundExpr>& values);
Result<sql::BoundSelect> of_delete(const sql::BoundDelete& del, const exec::TreeLayout& layout);

}  // namespace qv::engine::key_queries
