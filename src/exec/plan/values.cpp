/*
 * Runs a bare VALUES select by evaluating each row's expressions as constants and then building
 * the output row from the positions the result columns name.
 */
#include "exec/plan/values.h"

#include "exec/constant.h"
#include "exec/errors.h"

namespace qv::exec::join::store {

Result<physical::run::RunOutput> run_values(const sql::PhysicalPlan& plan, physical::params::Params& params,
                                            TreeCatalog& catalog) {
  const sql::BoundSelect& select = plan.select;
  // Nothing below filters, sorts or limits, so a select with such clauses is refused instead of
  // having them silently dropped.
  if (!select.sources.empty() || select.filter || !select.order_by.empty() || select.limit || select.offset)
    return fail(errors::unhandled("a VALUES list with clauses"));
  std::vector<std::uint16_t> picks;
  for (const sql::BoundResultColumn& column : select.columns) {
    const auto* at = column.expr.as<sql::BoundExpr::SorterColumn>();
    if (!at) return fail(errors::unhandled("a VALUES list with computed columns"));
    picks.push_back(at->column);
  }
  physical::run::RunOutput out;
  for (const sql::BoundExprList& row : select.values) {
    OwnedRow values;
    for (const sql::BoundExpr& e : row) {
      // The whole row is evaluated before picking, so an error in a value that no column picks
      // still fails the select.
      QV_TRY(Value v, constant::evaluate(e, &catalog, params, std::nullopt));
      values.push_back(OwnedDatum::from(v));
    }
    OwnedRow picked;
    // Positions may reorder or repeat values: picks 1, 0 over the row (5, 7) give (7, 5). A
    // position past the row's end gives NULL.
    for (std::uint16_t c : picks) picked.push_back(c < values.size() ? values[c] : OwnedDatum::null());
    out.rows.push_back(std::move(picked));
  }
  for (const sql::BoundResultColumn& column : select.columns) out.names.push_back(column.name);
  return out;
}

}  // namespace qv::exec::join::store
