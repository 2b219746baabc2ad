#pragma once
// A SELECT with window calls: an inner query computes every value the calls
// and the result need, sorted for the first window; the calls are computed
// in groups that share PARTITION BY and ORDER BY; then the result columns,
// ORDER BY, DISTINCT, LIMIT and OFFSET are applied by a small chain.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "exec/plan/run.h"
#include "exec/aggregate/window.h"

namespace qv::exec::windowpass {

struct Group {
  sql::BoundWindow first;
  std::vector<std::size_t> positions;
};

Result<physical::run::RunOutput> run_windowed(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                              physical::params::Params& params);

// The window calls grouped by equal PARTITION BY and ORDER BY, in order of their first calls.
std::vector<Group> group_calls(const sql::BoundSelect& select);
// What the inner query must compute for an expression, added to the list once.
void carry_leaves(const sql::BoundExpr& expr, std::vector<sql::BoundExpr>& carried);
Result<std::size_t> carried_position(const std::vector<sql::BoundExpr>& carried, const sql::BoundExpr& expr);
Result<window::WindowSpec> prepare_calls(const sql::BoundSelect& select, const std::vector<sql::BoundExpr>& carried,
                                         const Group& group);
std::uint64_t rows_bytes(std::span<const OwnedRow> rows);

}  // namespace qv::exec::windowpass
