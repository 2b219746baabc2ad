#include "sql/plan/pushdown.h"

namespace qv::sql::plan::pushdown {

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

}  // namespace qv::sql::plan::pushdown
