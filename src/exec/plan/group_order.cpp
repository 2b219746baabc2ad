#include "exec/plan/group_order.h"

namespace qv::exec::rowop {

std::optional<std::vector<bool>> key_order_answers(const sql::BoundSelect& select) {
  if (select.order_by.empty() || select.order_by.size() > select.group_by.size()) return std::nullopt;
  std::vector<bool> descending(select.group_by.size(), false);
  for (std::size_t k = 0; k < select.order_by.size(); ++k) {
    const sql::BoundOrderTerm& term = select.order_by[k];
    const sql::BoundExpr& key = select.group_by[k];
    const bool down = term.order == sql::SortOrder::Descending;
    // NULLs lead ascending keys and close descending ones.
    if (term.nulls != (down ? sql::NullsOrder::Last : sql::NullsOrder::First)) return std::nullopt;
    if (!(term.expr == key) || term.collation != key.collation().value_or(Collation::Binary)) return std::nullopt;
    descending[k] = down;
  }
  return descending;
}

}  // namespace qv::exec::rowop
