/*
 * Works out which columns a virtual table's cursor has to produce. It walks the select's
 * expressions, gathers the columns they read, and passes over one occurrence of each term that the
 * scan applies itself. Terms are paired with WHERE and ON conjuncts by equality, while the
 * conditions themselves are recognised by address.
 */
#include "exec/plan/virtual_columns.h"

#include <cstddef>
#include <utility>

#include "sql/bound/bound_walk.h"

namespace qv::exec::chain {

std::vector<const sql::BoundExpr*> terms_applied_by_scan(const sql::PlannedSource& source) {
  std::vector<const sql::BoundExpr*> out;
  const auto* scan = source.access.as<sql::AccessPath::VirtualScan>();
  if (!scan || !source.table) return out;
  const auto& columns = source.table->columns;
  for (const sql::VirtualConstraint& constraint : scan->constraints) {
    // The sign is tested before the cast, because a negative column number would turn into a huge
    // index.
    const bool hidden = constraint.column >= 0 && static_cast<std::size_t>(constraint.column) < columns.size() &&
                        columns[static_cast<std::size_t>(constraint.column)].hidden;
    if (constraint.usable && (hidden || constraint.op == sql::vtab::ConstraintOp::Match))
      out.push_back(&constraint.term);
  }
  return out;
}

sql::ColumnUse virtual_columns(const sql::PhysicalPlan& plan, const sql::PlannedSource& source) {
  const sql::BoundSelect& select = plan.select;
  sql::ColumnUse full = select.columns_read(source.id);
  if (full.every_column || !select.compounds.empty()) return full;
  const std::vector<const sql::BoundExpr*> applied = terms_applied_by_scan(source);
  if (applied.empty()) return full;
  // Each applied term stands for one conjunct of the WHERE clause or of an
  // ON condition: that one occurrence is passed over, and every other
  // (a second copy of the same condition among them) still reads its columns.
  std::vector<bool> matched(applied.size(), false);
  sql::ColumnUse use;
  // Only AND is taken apart, so an OR is compared as a whole. The lambda receives itself as an
  // argument in order to recurse.
  const auto conjuncts = [&](const sql::BoundExpr& condition, const auto& self) -> void {
    if (const auto* both = condition.as<sql::BoundExpr::And>()) {
      self(*both->left, self);
      self(*both->right, self);
      return;
    }
    for (std::size_t i = 0; i < applied.size(); ++i) {
      if (matched[i] || !(*applied[i] == condition)) continue;
      matched[i] = true;
      return;
    }
    condition.columns_read(source.id, use);
  };
  const auto is_condition = [&](const sql::BoundExpr& expr) {
    // Comparing addresses matters: a result column equal to the WHERE condition is not the
    // condition, and its columns must still be produced.
    if (&expr == select.filter.get()) return true;
    for (const sql::BoundSource& from : select.sources)
      if (&expr == from.constraint.get()) return true;
    return false;
  };
  sql::for_each_own_expression(select, [&](const sql::BoundExpr& expr) {
    if (is_condition(expr)) {
      conjuncts(expr, conjuncts);
    } else {
      expr.columns_read(source.id, use);
    }
  });
  // Whatever the walk left in outside_where is replaced by the select's own answer; full is not
  // used after the move.
  use.outside_where = std::move(full.outside_where);
  return use;
}

}  // namespace qv::exec::chain
