/*
 * Copies conditions of a select's WHERE into the subqueries of its FROM clause, so that rows are
 * dropped before they leave the subquery. push_conditions picks the subqueries where early
 * filtering cannot change the result, push_into_select picks the conditions, and
 * substitute_columns rewrites them in terms of the subquery's own expressions. The outer filter
 * keeps each condition, so a push that is skipped, or reaches only some arms, costs speed and not
 * correctness. The tests for volatile functions also serve callers that move expressions
 * themselves.
 */
#include "sql/plan/pushdown.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "sql/bind_rules.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/terms.h"

namespace qv::sql::plan::pushdown {
namespace {

// One refused node anywhere in the tree refuses the whole expression. The refused kinds depend on
// more than the current row's plain columns, or hold a block of their own. Without a source,
// rowids of all sources are accepted.
bool movable(const BoundExpr& expr, std::optional<SourceId> source) {
  switch (expr.kind()) {
    case BoundExpr::Kind::Raise:
    case BoundExpr::Kind::External:
    case BoundExpr::Kind::VirtualFunction:
    case BoundExpr::Kind::WindowRef:
    case BoundExpr::Kind::Aggregate:
    case BoundExpr::Kind::SorterColumn:
    case BoundExpr::Kind::Subquery:
      return false;
    case BoundExpr::Kind::Rowid:
      // substitute_columns replaces Column nodes only, so a rowid of the subquery would be left
      // pointing at a source that does not exist inside it.
      if (source && expr.as<BoundExpr::Rowid>()->source == *source) return false;
      break;
    default:
      if (is_volatile_function(expr)) return false;
      break;
  }
  for (const BoundExpr* child : expr.children()) {
    if (!movable(*child, source)) return false;
  }
  return true;
}

// The comparisons of a rewritten node, recomputed from its new operands.
void recompute_rules(BoundExpr& expr) {
  // The rules were bound for the outer column. The expression put in its place can have another
  // affinity or collation, and with the old rules the comparison could answer differently inside
  // and outside.
  if (auto* compare = expr.as<BoundExpr::Compare>()) {
    const ComparisonRules rules = bind::comparison_rules(*compare->left, *compare->right);
    compare->affinity = rules.affinity;
    compare->collation = rules.collation;
  } else if (auto* is = expr.as<BoundExpr::Is>()) {
    const ComparisonRules rules = bind::comparison_rules(*is->left, *is->right);
    is->affinity = rules.affinity;
    is->collation = rules.collation;
  } else if (auto* between = expr.as<BoundExpr::Between>()) {
    const ComparisonRules low = bind::comparison_rules(*between->operand, *between->low);
    const ComparisonRules high = bind::comparison_rules(*between->operand, *between->high);
    between->low_affinity = low.affinity;
    between->low_collation = low.collation;
    between->high_affinity = high.affinity;
    between->high_collation = high.collation;
  } else if (auto* in = expr.as<BoundExpr::InList>()) {
    // An empty list has no values to derive rules from, so the node keeps the ones it has.
    if (!in->list.empty()) {
      const ComparisonRules rules = bind::set_rules::in_list_rules(*in->operand, in->list);
      in->affinity = rules.affinity;
      in->collation = rules.collation;
    }
  } else if (auto* choice = expr.as<BoundExpr::Case>()) {
    if (choice->operand) {
      // The list is rebuilt from empty to hold one entry per branch in branch order; without the
      // clear the old entries would shift the pairing.
      choice->comparisons.clear();
      for (const auto& branch : choice->branches) {
        choice->comparisons.push_back(bind::comparison_rules(*choice->operand, branch.first));
      }
    }
  }
}

bool binary_columns(const BoundSelect& select) {
  auto binary = [](const BoundSelect& core) {
    return std::all_of(core.columns.begin(), core.columns.end(), [](const BoundResultColumn& column) {
      return bind::collation::result_collation(column.expr) == Collation::Binary;
    });
  };
  return binary(select) && std::all_of(select.compounds.begin(), select.compounds.end(),
                                       [&](const CompoundArm& arm) { return binary(arm.select); });
}

// In such a core each input row gives one result row by itself, so testing it in WHERE equals
// testing it afterwards. Grouping, aggregates or HAVING would see different input. Limits and
// windows are not tested here; callers must rule them out.
bool is_plain_core(const BoundSelect& select) {
  return !select.distinct && select.group_by.empty() && select.aggregates.empty() && !select.having &&
         select.values.empty();
}

}  // namespace

bool is_volatile_function(const BoundExpr& expr) {
  const auto* call = expr.as<BoundExpr::Function>();
  if (call == nullptr) return false;
  switch (call->func) {
    case ScalarFunction::Random:
    case ScalarFunction::RandomBlob:
    case ScalarFunction::Changes:
    case ScalarFunction::TotalChanges:
    case ScalarFunction::LastInsertRowid:
      return true;
    default:
      return false;
  }
}

bool holds_volatile_call(const BoundExpr& expr) {
  if (is_volatile_function(expr)) return true;
  for (const BoundExpr* child : expr.children()) {
    if (holds_volatile_call(*child)) return true;
  }
  return false;
}

bool calls_a_volatile_function(const BoundExpr& expr) { return holds_volatile_call(expr); }

bool pushable(const BoundExpr& expr, SourceId source) { return movable(expr, source); }

bool is_repeatable_condition(const BoundExpr& expr) { return movable(expr, std::nullopt); }

// Turns a condition on the subquery's output into one on its input: with result column 0 being a +
// b, column 0 > 5 becomes a + b > 5. Columns of other sources stay as they are. On false the
// condition may be half rewritten, so it must be a copy the caller can throw away.
bool substitute_columns(BoundExpr& condition, SourceId source, const BoundSelect& select) {
  if (const auto* column = condition.as<BoundExpr::Column>()) {
    if (column->source != source) return true;
    if (column->column >= select.columns.size()) return false;
    const BoundExpr& value = select.columns[column->column].expr;
    // The expression will now be evaluated in the filter as well as in the result. A call such as
    // random() could pass the filter with one value and show another.
    if (!is_repeatable_condition(value)) return false;
    // The assignment replaces the node that `column` points into, so `column` must not be read
    // after it.
    condition = BoundExpr(value);
    return true;
  }
  for (BoundExpr* child : condition.children_mut()) {
    if (!substitute_columns(*child, source, select)) return false;
  }
  // This comes after the children so that the rules are derived from operands already rewritten.
  recompute_rules(condition);
  return true;
}

void push_into_select(BoundSelect& select, SourceId source, const BoundExprList& conditions) {
  for (const BoundExpr& condition : conditions) {
    const std::vector<SourceId> read = sources_read(condition);
    // A condition that reads no source, or a second one, stays outside: the subquery could not
    // supply the other source's columns.
    if (read.size() != 1 || read.front() != source || !pushable(condition, source)) continue;
    // Every arm needs a fresh copy, since each arm maps the same column number to its own
    // expression.
    BoundExpr copy = condition;
    if (!substitute_columns(copy, source, select)) continue;
    select.filter = and_of(std::move(select.filter), box(std::move(copy)));
  }
}

void push_conditions(BoundSelect& select) {
  if (!select.filter) return;
  bool any_subquery = false;
  for (const BoundSource& source : select.sources) {
    // With a RIGHT or FULL join, removing a row early can turn a matched row of the other side
    // into an unmatched one, which then appears with NULLs. One such join stops pushing for the
    // whole select.
    if (source.join == JoinKind::Right || source.join == JoinKind::Full) return;
    if (source.rows_kind() == BoundSource::RowsKind::Subquery) any_subquery = true;
  }
  if (!any_subquery) return;
  const BoundExprList conditions = conjunction(*select.filter);
  for (BoundSource& source : select.sources) {
    auto* sub = std::get_if<BoundSource::Subquery>(&source.rows);
    // A LEFT joined subquery has the same problem. If its only match has x = 5 and the condition
    // is x IS NULL, pushing removes the match, and the NULL row made in its place wrongly passes
    // the outer test.
    if (sub == nullptr || !sub->select || source.join == JoinKind::Left) continue;
    BoundSelect& inner = *sub->select;
    if (inner.shared) continue;
    // A common table expression used twice or more must keep the rows its other uses need, because
    // the condition belongs to one use only.
    if (source.derived.cte && (source.derived.materialized == true || source.derived.uses >= 2)) continue;
    // LIMIT counts rows before the outer filter sees them: of 1, 2, 3 with LIMIT 2, x > 2 keeps
    // none, but pushed inside it would yield 3. Window functions likewise compute over the rows
    // that are present.
    if (inner.limit || inner.offset || !inner.windows.empty()) continue;
    if (!inner.compounds.empty()) {
      const auto& arms = inner.compounds;
      const bool all_union_all =
          std::all_of(arms.begin(), arms.end(), [](const CompoundArm& arm) { return arm.op == CompoundOp::UnionAll; });
      const bool arm_windows =
          std::any_of(arms.begin(), arms.end(), [](const CompoundArm& arm) { return !arm.select.windows.empty(); });
      if (arm_windows || (!all_union_all && !inner.order_by.empty())) continue;
      // Rows a UNION, INTERSECT or EXCEPT finds equal under a collation may
      // still differ for the condition: filtering the arms would change which
      // of them survives.
      if (!all_union_all && !binary_columns(inner)) continue;
      // Arms are judged one by one, and an arm that cannot take the conditions still has its rows
      // tested by the outer filter.
      if (is_plain_core(inner)) push_into_select(inner, source.id, conditions);
      for (CompoundArm& arm : inner.compounds) {
        if (is_plain_core(arm.select) && arm.select.windows.empty() && arm.select.compounds.empty()) {
          push_into_select(arm.select, source.id, conditions);
        }
      }
      continue;
    }
    if (inner.distinct || !inner.group_by.empty() || !inner.aggregates.empty() || inner.having) continue;
    if (inner.values.empty()) push_into_select(inner, source.id, conditions);
  }
}

}  // namespace qv::sql::plan::pushdown
