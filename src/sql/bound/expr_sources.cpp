/*
 * Two recursive walks over a bound expression, one stopping at the first row read it finds and the
 * other collecting every source id it meets.
 */
#include "sql/bound/expr_sources.h"

#include <algorithm>

namespace qv::sql::bind {

bool reads_row(const BoundExpr& expr) {
  if (expr.as<BoundExpr::Column>() != nullptr || expr.as<BoundExpr::Rowid>() != nullptr) return true;
  if (const auto* subquery = expr.as<BoundExpr::Subquery>()) {
    // A correlated block depends on an outer row. Otherwise only the operand can read one, so the
    // generic child walk is bypassed.
    if (subquery->block && !subquery->block->correlations.empty()) return true;
    return subquery->operand && reads_row(*subquery->operand);
  }
  for (const BoundExpr* child : expr.children()) {
    if (reads_row(*child)) return true;
  }
  return false;
}

std::vector<SourceId> sources_used(const BoundExpr& expr) {
  std::vector<SourceId> out;
  auto add = [&](SourceId id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  // A lambda cannot name itself, so it is passed in as `self`; recursion needs the explicit return
  // type.
  auto walk = [&](auto&& self, const BoundExpr& e) -> void {
    if (const auto* column = e.as<BoundExpr::Column>()) add(column->source);
    if (const auto* rowid = e.as<BoundExpr::Rowid>()) add(rowid->source);
    // A Generated node adds its own source and its children are still walked.
    if (const auto* generated = e.as<BoundExpr::Generated>()) add(generated->source);
    for (const BoundExpr* child : e.children()) self(self, *child);
  };
  walk(walk, expr);
  return out;
}

}  // namespace qv::sql::bind
