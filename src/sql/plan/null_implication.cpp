#include "sql/plan/null_implication.h"

#include "sql/plan/terms.h"

namespace qv::sql::plan {
namespace {

bool not_null_below(const BoundExpr& term, const BoundExpr& x, bool seen_not) {
  if (term == x) return true;
  if (const auto* compare = term.as<BoundExpr::Compare>()) {
    if (!is_comparison(compare->op)) return false;
    return not_null_below(*compare->left, x, true) || not_null_below(*compare->right, x, true);
  }
  if (const auto* arithmetic = term.as<BoundExpr::Arithmetic>())
    return not_null_below(*arithmetic->left, x, true) || not_null_below(*arithmetic->right, x, true);
  if (const auto* in = term.as<BoundExpr::InList>()) return !in->list.empty() && not_null_below(*in->operand, x, true);
  if (const auto* between = term.as<BoundExpr::Between>()) {
    if (seen_not || between->negated) return false;
    return not_null_below(*between->operand, x, true) || not_null_below(*between->low, x, true) ||
           not_null_below(*between->high, x, true);
  }
  // A pattern over a NULL text, or with a NULL pattern, is NULL.
  if (const auto* pattern = term.as<BoundExpr::Pattern>())
    return not_null_below(*pattern->operand, x, true) || not_null_below(*pattern->pattern, x, true);
  if (const auto* unary = term.as<BoundExpr::Unary>()) return not_null_below(*unary->operand, x, true);
  if (const auto* negation = term.as<BoundExpr::Not>()) return not_null_below(*negation->operand, x, true);
  if (const auto* collate = term.as<BoundExpr::Collate>()) return not_null_below(*collate->operand, x, seen_not);
  return false;
}

// The WHEN of CASE WHEN w THEN t END with no ELSE or an ELSE of NULL or 0,
// which is true only where w is; null for any other term.
const BoundExpr* lone_when(const BoundExpr& term) {
  const auto* choice = term.as<BoundExpr::Case>();
  if (choice == nullptr || choice->operand || choice->branches.size() != 1) return nullptr;
  if (const BoundExpr* otherwise = choice->otherwise.get()) {
    const auto* zero = otherwise->as<BoundExpr::Integer>();
    if (otherwise->as<BoundExpr::Null>() == nullptr && (zero == nullptr || zero->value != 0)) return nullptr;
  }
  return &choice->branches.front().first;
}

}  // namespace

bool implies_not_null(const BoundExpr& term, const BoundExpr& x) { return term != x && not_null_below(term, x, false); }

bool implies_predicate(const BoundExpr& term, const BoundExpr& predicate) {
  if (term == predicate) return true;
  if (const auto* both = predicate.as<BoundExpr::And>())
    return implies_predicate(term, *both->left) && implies_predicate(term, *both->right);
  if (const auto* both = term.as<BoundExpr::And>();
      both != nullptr && (implies_predicate(*both->left, predicate) || implies_predicate(*both->right, predicate)))
    return true;
  // x BETWEEN low AND high holds only where x >= low and x <= high do.
  if (const auto* between = term.as<BoundExpr::Between>(); between != nullptr && !between->negated) {
    const BoundExpr at_least = BoundExpr::Compare{BinaryOp::GreaterEqual, between->operand, between->low,
                                                  between->low_affinity, between->low_collation};
    const BoundExpr at_most = BoundExpr::Compare{BinaryOp::LessEqual, between->operand, between->high,
                                                 between->high_affinity, between->high_collation};
    if (implies_predicate(at_least, predicate) || implies_predicate(at_most, predicate)) return true;
  }
  // IS and IS NOT with their sides swapped, under the affinity and collation
  // they were bound with.
  if (term.as<BoundExpr::Is>() != nullptr) {
    BoundExpr swapped = term;
    auto& turned = std::get<BoundExpr::Is>(swapped.node);
    std::swap(turned.left, turned.right);
    if (swapped == predicate) return true;
  }
  if (const BoundExpr* when = lone_when(term); when != nullptr && implies_predicate(*when, predicate)) return true;
  // An OR holds only where one of its sides does.
  if (const auto* either = term.as<BoundExpr::Or>();
      either != nullptr && implies_predicate(*either->left, predicate) && implies_predicate(*either->right, predicate))
    return true;
  // A comparison with its sides swapped and its operator mirrored (a < b as
  // b > a), under the affinity and collation it was bound with.
  if (const auto* compare = term.as<BoundExpr::Compare>(); compare != nullptr && is_comparison(compare->op)) {
    BoundExpr swapped = term;
    auto& turned = std::get<BoundExpr::Compare>(swapped.node);
    std::swap(turned.left, turned.right);
    turned.op = mirror(turned.op);
    if (swapped == predicate) return true;
  }
  if (const auto* either = predicate.as<BoundExpr::Or>())
    return implies_predicate(term, *either->left) || implies_predicate(term, *either->right);
  const auto* not_null = predicate.as<BoundExpr::IsNull>();
  return not_null != nullptr && not_null->negated && implies_not_null(term, *not_null->operand);
}

}  // namespace qv::sql::plan
