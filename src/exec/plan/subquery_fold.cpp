/*
 * Runs a statement's uncorrelated subqueries ahead of the statement and keeps the first-column
 * values of each in a slot, so that lowering can replace the subquery node with a literal or a
 * list of literals. fold and fold_expressions gather the pending subqueries, nested ones before
 * their holders, and evaluate runs them in that order over one derived set of params. Each slot is
 * filled as soon as its subquery has run, because an enclosing subquery run later reads it. lower
 * takes a node's answer from the context's maps first, then from the slots, and refuses a node
 * that has neither.
 */
#include "exec/expr/subquery_fold.h"

#include <algorithm>
#include <set>

#include "exec/errors.h"
#include "exec/plan/run.h"
#include "sql/plan/select_plan.h"
#include "sql/rewrite/rewrite.h"

namespace qv::exec::subquery {
namespace {

using expr::tree::ExprTree;

// Every subquery node the walk reaches, outer ones before the ones inside
// them; reversed, a nested subquery comes before the one that holds it.
void reverse_into(std::vector<Pending>& found, std::vector<Pending>& out) {
  std::reverse(found.begin(), found.end());
  for (Pending& p : found) out.push_back(std::move(p));
}

sql::rewrite::Visitor collector(std::vector<Pending>& found) {
  return [&found](sql::BoundExpr& e) {
    if (const auto* sub = e.as<sql::BoundExpr::Subquery>()) {
      if (!sub->block) return;
      // EXISTS asks only whether there is a row and a scalar uses only the first one, so both may
      // stop at one row; IN has to compare with all the values.
      found.push_back(Pending{*sub->block, sub->id, !sub->block->correlations.empty(),
                              sub->kind != sql::SubqueryKind::In});
    }
  };
}

}  // namespace

void visit_expr(const sql::BoundExpr& expr, std::vector<Pending>& out) {
  std::vector<Pending> found;
  // The rewriting walk hands out mutable nodes, so it is given a local copy of the const input.
  sql::BoundExpr copy = expr;
  sql::rewrite::rewrite_expr(copy, collector(found));
  reverse_into(found, out);
}

void visit_select(const sql::BoundSelect& select, std::vector<Pending>& out) {
  std::vector<Pending> found;
  sql::BoundSelect copy = select;
  sql::rewrite::rewrite_select(copy, collector(found));
  reverse_into(found, out);
}

// An empty result is NULL, and rows after the first are ignored rather than refused.
OwnedDatum Subvalue::scalar(const std::vector<OwnedDatum>& values) {
  return values.empty() ? OwnedDatum::null() : values.front();
}

Result<physical::params::Params> evaluate(const std::vector<Pending>& pending, TreeCatalog& catalog,
                                          physical::params::Params& params, sql::Levers levers) {
  std::uint64_t count = 0;
  // Slots are indexed by subquery id, so the count is the highest id plus one: ids 0 and 4 make
  // five slots, with 1 to 3 left unset. UINT64_MAX is kept as it is, since adding one would wrap
  // to 0.
  for (const Pending& p : pending) count = std::max(count, p.slot == UINT64_MAX ? p.slot : p.slot + 1);
  physical::params::Params derived =
      params.with_subqueries(std::vector<std::optional<std::vector<OwnedDatum>>>(static_cast<std::size_t>(count)));
  for (const Pending& p : pending) {
    // The slot of a correlated subquery stays an empty optional, which lower tells apart from a
    // subquery that ran and gave no rows.
    if (p.correlated) continue;
    const sql::PhysicalPlan plan = sql::plan::plan_select_with(p.select, levers);
    physical::run::RunOutput out;
    // The one-row run is used only for a plain select; one with compound arms, windows or VALUES
    // rows goes through run_select in full.
    if (p.first_row_only && plan.compounds.empty() && plan.select.windows.empty() && plan.select.values.empty()) {
      // The run stops at its first row: what comes after it is never made.
      QV_TRY(physical::stages::Prepared prepared, physical::run::prepare_any(plan, catalog));
      QV_TRY(out, physical::run::run_prepared_limited(plan, catalog, prepared, derived, 1));
    } else {
      QV_TRY(out, physical::run::run_select(plan, derived, catalog));
    }
    std::vector<OwnedDatum> values;
    values.reserve(out.rows.size());
    // A row without columns still adds a NULL, so there is one value per row and EXISTS can judge
    // by the count.
    for (OwnedRow& row : out.rows) values.push_back(row.empty() ? OwnedDatum::null() : std::move(row.front()));
    derived.set_subquery(static_cast<std::size_t>(p.slot), std::move(values));
  }
  return derived;
}

Result<std::optional<physical::params::Params>> fold(const sql::PhysicalPlan& plan, TreeCatalog& catalog,
                                                     physical::params::Params& params) {
  using Out = std::optional<physical::params::Params>;
  // An empty optional means that no new params were made. Params that already hold subquery slots
  // are not folded again.
  if (!plan.has_subquery || !params.subqueries().empty()) return Out();
  std::vector<Pending> pending;
  visit_select(plan.select, pending);
  for (const sql::PlannedArm& arm : plan.compounds) visit_select(arm.plan.select, pending);
  std::set<std::uint64_t> seen;
  // One id may be met more than once; only its first entry is kept, so each slot is computed once.
  std::erase_if(pending, [&](const Pending& p) { return !seen.insert(p.slot).second; });
  if (std::ranges::none_of(pending, [](const Pending& p) { return !p.correlated; })) return Out();
  QV_TRY(physical::params::Params derived, evaluate(pending, catalog, params, plan.levers));
  return Out(std::move(derived));
}

Result<std::optional<physical::params::Params>> fold_expressions(std::span<const sql::BoundExpr> expressions,
                                                                 TreeCatalog& catalog,
                                                                 physical::params::Params& params) {
  using Out = std::optional<physical::params::Params>;
  if (!params.subqueries().empty()) return Out();
  std::vector<Pending> pending;
  for (const sql::BoundExpr& e : expressions) visit_expr(e, pending);
  if (pending.empty()) return Out();
  // There is no plan here to take levers from, so the defaults are used.
  QV_TRY(physical::params::Params derived, evaluate(pending, catalog, params, sql::Levers{}));
  return Out(std::move(derived));
}

Result<ExprTree> lower(const sql::BoundExpr::Subquery& node, physical::LowerContext& context) {
  if (const auto it = context.answers.find(node.id); it != context.answers.end()) return ExprTree::column(it->second);
  if (const auto it = context.reached_answers.find(node.id); it != context.reached_answers.end()) return it->second;
  const auto& slots = context.params->subqueries();
  // An id beyond the slots, or an unset slot, means that no value was computed beforehand.
  if (node.id >= slots.size() || !slots[node.id]) return fail(errors::unhandled("a correlated subquery used as a value"));
  const std::vector<OwnedDatum>& values = *slots[node.id];
  switch (node.kind) {
    case sql::SubqueryKind::Exists:
      // The exclusive or flips the answer for NOT EXISTS: with two rows, 1 ^ 1 gives 0; with none,
      // 0 ^ 1 gives 1.
      return ExprTree::literal(OwnedDatum::integer((values.empty() ? 0 : 1) ^ (node.negated ? 1 : 0)));
    case sql::SubqueryKind::Scalar: return ExprTree::literal(Subvalue::scalar(values));
    case sql::SubqueryKind::In: break;
  }
  if (!node.operand) return fail(errors::unhandled("an IN with no left operand"));
  QV_TRY(ExprTree operand, physical::lower_expr(*node.operand, context));
  ExprTree::In in;
  // The subquery's values become the items of an ordinary IN list, NULLs included; an empty result
  // leaves the list empty.
  for (const OwnedDatum& v : values) in.items.push_back(ExprTree::literal(v));
  in.collation = node.collation;
  in.operand = expr::tree::Child(std::move(operand));
  in.negated = node.negated;
  in.affinity = node.affinity;
  return ExprTree(std::move(in));
}

}  // namespace qv::exec::subquery
