/*
 * Tries the paths for a write in a fixed order: one taken straight from the terms, then the choice
 * of choose_access_path if it costs no more than a full scan, and otherwise the scan.
 */
#include "sql/plan/write_path.h"

#include <memory>

#include "sql/bound/column_use.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/index_path.h"
#include "sql/plan/path_cost.h"
#include "sql/plan/rowid_path.h"

namespace qv::sql::plan {

AccessPath write_path_with(const TableInfo& table, SourceId source, const BoundExpr* condition, Levers levers) {
  const AccessPath scan = AccessPath::FullScan{table.root};
  if (levers.has(Levers::kIndexedWrite) || table.module || table.without_rowid || condition == nullptr) return scan;
  const BoundExprList terms = conjunction(*condition);
  const std::vector<SourceId> order{source};
  // The target is alone in its join order, so a value that reads the target's own row is refused
  // as a seek value.
  const Placement place{source, 0, &order};
  Consumed consumed(terms.size(), 0);
  // A path found here is returned without a cost comparison.
  if (auto path = path_from_terms(place, table, terms, consumed)) return std::move(*path);

  BoundSource target;
  target.id = source;
  target.rows = BoundSource::Table{};
  target.table = std::make_shared<const TableInfo>(table);
  target.alias = table.name;
  target.join = JoinKind::Inner;
  ColumnUse whole_row;
  // Counting every column as read keeps the choice from relying on an index that holds only some
  // of them.
  whole_row.every_column = true;
  auto chosen = choose_access_path(place, target, terms, consumed, whole_row, levers);
  if (!chosen) return scan;
  // On equal cost the chosen path wins over the scan.
  if (path_cost(table, *chosen).cost <= path_cost(table, scan).cost) return std::move(*chosen);
  return scan;
}

}  // namespace qv::sql::plan
