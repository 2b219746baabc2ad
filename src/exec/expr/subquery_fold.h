#pragma once
// Folding of subqueries that read nothing of their enclosing query: each is
// run once per statement run, before the pipeline is built, and its rows'
// first values are kept in the statement's subquery slot of its number.
// Lowering then turns an EXISTS into 0 or 1, a scalar into its first value
// and an IN into a test against the kept values. Declared here for lowering;
// folding runs the subqueries, so it is defined with the SELECT run, in
// plan/subquery_fold.cpp.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/expr/tree.h"
#include "exec/catalog.h"
#include "exec/expr/lower.h"
#include "exec/params.h"
#include "sql/plan/levers.h"
#include "sql/plan/physical_plan.h"

namespace qv::exec::subquery {

struct Pending {
  sql::BoundSelect select;
  std::uint64_t slot = 0;
  bool correlated = false;
  bool first_row_only = false;  // EXISTS and a scalar subquery answer from their first row
};

// Appends the subqueries of an expression, or of everything a select holds;
// a subquery nested in another comes before it.
void visit_expr(const sql::BoundExpr& expr, std::vector<Pending>& out);
void visit_select(const sql::BoundSelect& select, std::vector<Pending>& out);

// New parameters with the slots filled; none when the plan holds no
// subquery to fold or the parameters carry slots already.
Result<std::optional<physical::params::Params>> fold(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                     physical::params::Params& params);
Result<std::optional<physical::params::Params>> fold_expressions(std::span<const sql::BoundExpr> expressions,
                                                                 TreeCatalog& catalog,
                                                                 physical::params::Params& params);
Result<physical::params::Params> evaluate(const std::vector<Pending>& pending, TreeCatalog& catalog,
                                          physical::params::Params& params, sql::Levers levers);

struct Subvalue {
  // A copy of the first value; NULL when there is none.
  static OwnedDatum scalar(const std::vector<OwnedDatum>& values);
};

// The lowered form of a subquery node: the column of its per-row answer, or
// a constant built from its folded slot.
Result<expr::tree::ExprTree> lower(const sql::BoundExpr::Subquery& node, physical::LowerContext& context);

}  // namespace qv::exec::subquery
