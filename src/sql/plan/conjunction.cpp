/*
 * Flattens AND trees into lists of terms and folds such lists back into one condition. Both
 * flattening walks recurse into the left side before the right, so terms keep their written order.
 * Folding goes through and_of, which treats an absent side as no restriction.
 */
#include "sql/plan/conjunction.h"

#include <utility>

namespace qv::sql::plan {
namespace {

void collect_conjuncts(const BoundExpr& expr, std::vector<const BoundExpr*>& out) {
  if (const auto* both = expr.as<BoundExpr::And>()) {
    collect_conjuncts(*both->left, out);
    collect_conjuncts(*both->right, out);
    return;
  }
  out.push_back(&expr);
}

bool is_column_or_rowid(const BoundExpr& expr) {
  return expr.as<BoundExpr::Column>() != nullptr || expr.as<BoundExpr::Rowid>() != nullptr;
}

}  // namespace

// The pointers are usable only while the expression tree lives unchanged.
std::vector<const BoundExpr*> split_conjunction(const BoundExpr* expr) {
  std::vector<const BoundExpr*> out;
  if (expr != nullptr) collect_conjuncts(*expr, out);
  return out;
}

void append_conjuncts(const BoundExpr& condition, BoundExprList& out) {
  if (const auto* both = condition.as<BoundExpr::And>()) {
    append_conjuncts(*both->left, out);
    append_conjuncts(*both->right, out);
    return;
  }
  if (const auto* between = condition.as<BoundExpr::Between>()) {
    // c BETWEEN 2 AND 5 becomes c >= 2, then c <= 5. The negated form means c < 2 OR c > 5, which
    // cannot be split into AND terms.
    if (!between->negated && is_column_or_rowid(*between->operand)) {
      out.push_back(BoundExpr::Compare{BinaryOp::GreaterEqual, between->operand, between->low,
                                       between->low_affinity, between->low_collation});
      out.push_back(BoundExpr::Compare{BinaryOp::LessEqual, between->operand, between->high,
                                       between->high_affinity, between->high_collation});
      return;
    }
  }
  out.push_back(condition);
}

BoundExprList conjunction(const BoundExpr& condition) {
  BoundExprList out;
  append_conjuncts(condition, out);
  return out;
}

OptionalExpr and_of(OptionalExpr left, OptionalExpr right) {
  if (!left) return right;
  if (!right) return left;
  return box(BoundExpr::And{std::move(left), std::move(right)});
}

OptionalExpr and_all(BoundExprList terms) {
  OptionalExpr out;
  // `out` starts absent, so the first term comes back from and_of unwrapped.
  for (BoundExpr& term : terms) out = and_of(std::move(out), box(std::move(term)));
  return out;
}

}  // namespace qv::sql::plan
