/*
 * Spares a plan of one virtual-table scan its final sort: the plan's shape is checked first, then
 * the module is asked, and the plan changes only after every check has passed.
 */
#include "engine/vtab/module_order.h"

#include <memory>
#include <vector>

#include "engine/state.h"
#include "engine/vtab/scan.h"

namespace qv::engine::vtab {

Result<void> take_module_order(DatabaseState& db, sql::PhysicalPlan& plan) {
  const sql::BoundSelect& select = plan.select;
  if (!plan.sorts_for_order_by || plan.sources.size() != 1 || plan.grouping != sql::Grouping::None ||
      select.distinct || !select.windows.empty() || !plan.compounds.empty())
    return {};
  sql::PlannedSource& source = plan.sources.front();
  auto* scan = source.access.as<sql::AccessPath::VirtualScan>();
  // The scan's order must cover every ORDER BY term; with two terms and one covered, ties on the
  // first would stay unsorted.
  if (!scan || !source.table || scan->order.empty() || scan->order.size() != select.order_by.size()) return {};
  // The module orders plainly, NULLs first going up.
  for (const sql::BoundOrderTerm& term : select.order_by) {
    const bool down = term.order == sql::SortOrder::Descending;
    // ASC NULLS LAST, for instance, fails here and keeps its sort.
    if (!(term.collation == Collation::Binary) || term.nulls != (down ? sql::NullsOrder::Last : sql::NullsOrder::First))
      return {};
  }
  std::unique_ptr<::qv::vtab::VirtualTable> temporary;
  Result<::qv::vtab::VirtualTable*> found = find_table(db, source.table->database, source.table->name, temporary);
  // A failed lookup is no error here, since the planned sort still orders the rows.
  if (!found || *found == nullptr) return {};
  std::vector<::qv::vtab::IndexConstraint> constraints;
  // Pushed in the scan's own order, because usage[i] is matched with constraints[i] below.
  for (const sql::VirtualConstraint& c : scan->constraints) constraints.push_back({c.column, c.op, c.usable});
  std::vector<::qv::vtab::IndexOrderTerm> order;
  for (const sql::VirtualOrder& term : scan->order) order.push_back({term.column, term.descending});
  ::qv::vtab::IndexQuery question(std::move(constraints), std::move(order));
  if (!(*found)->best_index(question) || !question.order_by_consumed) return {};
  // An IN list taken one value at a time gives each value's rows in order, not the whole.
  for (std::size_t i = 0; i < scan->constraints.size() && i < question.usage.size(); ++i)
    if (!scan->constraints[i].list.empty() && question.usage[i].argument != 0) return {};
  // These two go together: the order was promised for this answer only.
  plan.sorts_for_order_by = false;
  scan->answer = std::move(question);
  return {};
}

}  // namespace qv::engine::vtab
