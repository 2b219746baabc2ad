// Collations of bound expressions and the rules a comparison is evaluated under.
#include "sql/bind/binding.h"

namespace qv::sql {

// Walks the tree depth first, in the order children() yields, and returns the first COLLATE found.
// An aggregate or window reference answers with its own stored collation even when that is empty,
// so its arguments are not searched.
std::optional<Collation> BoundExpr::explicit_collation() const {
  if (const auto* collate = as<Collate>()) return collate->collation;
  if (const auto* aggregate = as<Aggregate>()) return aggregate->collation;
  if (const auto* window = as<WindowRef>()) return window->collation;
  if (as<Generated>() != nullptr) return std::nullopt;  // never leaks out of the stored expression
  for (const BoundExpr* child : children()) {
    if (auto found = child->explicit_collation()) return found;
  }
  return std::nullopt;
}

// Wider than explicit_collation(): a column's own collation counts too, and passes up through
// Identity and CAST. Other operators drop it: with a NOCASE column c, CAST(c AS TEXT) keeps
// NOCASE, but c || 'x' has no collation.
std::optional<Collation> BoundExpr::collation() const {
  if (const auto* column = as<Column>()) return column->collation;
  if (const auto* generated = as<Generated>()) return generated->collation;
  if (const auto* unary = as<Unary>(); unary && unary->op == UnaryOp::Identity && unary->operand) {
    return unary->operand->collation();
  }
  if (const auto* cast = as<Cast>(); cast && cast->operand) return cast->operand->collation();
  // A scalar subquery marked Binary falls through instead of answering, so the other side of a
  // comparison can still supply a collation.
  if (const auto* subquery = as<Subquery>();
      subquery && subquery->kind == SubqueryKind::Scalar && subquery->collation != Collation::Binary) {
    return subquery->collation;
  }
  return explicit_collation();
}

namespace bind {

// Registered collations are tried first, so one registered under a built-in name wins over
// Collation::from_name.
std::optional<Collation> collation_by_name(const std::vector<RegisteredCollation>& collations,
                                           std::string_view name) {
  for (const auto& registered : collations) {
    if (equals_ignoring_case(registered.name, name)) return registered.collation;
  }
  return Collation::from_name(is_valid_utf8(name) ? name : std::string_view{});
}

ComparisonRules comparison_rules_over(const BoundExpr& left, const BoundExpr& right,
                                      std::optional<Affinity> a, std::optional<Affinity> b) {
  ComparisonRules rules;
  auto textual = [](Affinity x) { return x == Affinity::Blob || x == Affinity::Text; };
  // A side without affinity takes the other's. Blob against Text leaves both unconverted; any
  // other pair compares as Numeric, for example Text with Integer.
  if (!a) {
    rules.affinity = b;
  } else if (!b) {
    rules.affinity = a;
  } else if (textual(*a) && textual(*b)) {
    rules.affinity = std::nullopt;
  } else {
    rules.affinity = Affinity::Numeric;
  }
  // An explicit COLLATE on either side beats an implicit collation on either side; within each
  // rank the left operand wins. For a = b COLLATE x, x applies even if a is a column with its own
  // collation.
  if (auto c = left.explicit_collation()) {
    rules.collation = *c;
  } else if (auto d = right.explicit_collation()) {
    rules.collation = *d;
  } else if (auto e = left.collation()) {
    rules.collation = *e;
  } else if (auto f = right.collation()) {
    rules.collation = *f;
  } else {
    rules.collation = Collation::Binary;
  }
  return rules;
}

ComparisonRules comparison_rules(const BoundExpr& left, const BoundExpr& right) {
  return comparison_rules_over(left, right, left.affinity(), right.affinity());
}

std::vector<ComparisonRules> case_comparisons(const BoundExpr& operand,
                                              const std::vector<std::pair<BoundExpr, BoundExpr>>& branches) {
  std::vector<ComparisonRules> rules;
  rules.reserve(branches.size());
  for (const auto& branch : branches) rules.push_back(comparison_rules(operand, branch.first));
  return rules;
}

BoundExpr collate_expr(BoundExpr operand, Collation collation) {
  return BoundExpr::Collate{box(std::move(operand)), collation};
}

Collation collation::result_collation(const BoundExpr& expr) {
  if (auto c = expr.explicit_collation()) return *c;
  if (auto c = expr.collation()) return *c;
  return Collation::Binary;
}

// Affinity comes from the operand alone. An item's collation counts when it is the sole item and
// constant; with two or more items the list has no say.
ComparisonRules set_rules::in_list_rules(const BoundExpr& operand, const BoundExprList& list) {
  ComparisonRules rules;
  rules.affinity = operand.affinity();
  std::optional<Collation> chosen = operand.explicit_collation();
  const bool single_constant = list.size() == 1 && list.front().is_constant();
  if (!chosen && single_constant) chosen = list.front().explicit_collation();
  if (!chosen) chosen = operand.collation();
  if (!chosen && single_constant) chosen = list.front().collation();
  rules.collation = chosen.value_or(Collation::Binary);
  return rules;
}

}  // namespace bind
}  // namespace qv::sql
