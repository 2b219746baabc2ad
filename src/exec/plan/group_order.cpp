#include "exec/plan/group_order.h"

namespace qv::exec::rowop {

std::optional<bool> key_order_answers(const sql::BoundSelect& select) {
  if (select.order_by.empty() || select.order_by.size() > select.group_by.size()) return std::nullopt;
  const bool down = select.order_by.front().order == sql::SortOrder::Descending;
  // Descending groups reverse every key: the ORDER BY then names them all, so no tie is left to order.
  if (down && select.order_by.size() != select.group_by.size()) return std::nullopt;
  for (std::size_t k = 0; k < select.order_by.size(); ++k) {
    const sql::BoundOrderTerm& term = select.order_by[k];
    const sql::BoundExpr& key = select.group_by[k];
    if ((term.order == sql::SortOrder::Descending) != down) return std::nullopt;
    // NULLs lead ascending keys and close descending ones.
    if (term.nulls != (down ? sql::NullsOrder::Last : sql::NullsOrder::First)) return std::nullopt;
    if (!(term.expr == key) || term.collation != key.collation().value_or(Collation::Binary)) return std::nullopt;
  }
  return down;
}

}  // namespace qv::exec::rowop
