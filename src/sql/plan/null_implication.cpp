#include "sql/plan/null_implication.h"

#include "sql/plan/terms.h"

namespace qv::sql::plan {

bool implies_not_null(const BoundExpr& term, const BoundExpr& x) {
  if (const auto* in = term.as<BoundExpr::InList>()) return !in->negated && !in->list.empty() && *in->operand == x;
  if (const auto* between = term.as<BoundExpr::Between>()) return !between->negated && *between->operand == x;
  const auto* compare = term.as<BoundExpr::Compare>();
  if (compare == nullptr || !is_comparison(compare->op)) return false;
  return *compare->left == x || *compare->right == x;
}

}  // namespace qv::sql::plan
