#include "exec/plan/covering.h"

#include <algorithm>
#include <memory>

#include "exec/plan/pipeline.h"
#include "exec/plan/join_steps.h"
#include "sql/bound/column_use.h"
#include "sql/bound/schema_info.h"
#include "sql/cost/cost.h"
#include "sql/plan/order.h"

namespace qv::exec::physical::stages {
namespace {

bool integer_argument(const sql::BoundExpr& e) {
  if (e.as<sql::BoundExpr::Integer>() || e.as<sql::BoundExpr::Rowid>()) return true;
  const auto* column = e.as<sql::BoundExpr::Column>();
  return column && column->affinity == Affinity::Integer;
}

// Whether the source's own order gives the GROUP BY's groups one after another.
bool source_order_groups(const sql::PhysicalPlan& plan) {
  const sql::PlannedSource& source = plan.sources[0];
  if (plan.select.group_by.empty() || !source.table) return false;
  std::vector<const sql::BoundExpr*> terms;
  for (const sql::BoundExpr& term : plan.select.group_by) terms.push_back(&term);
  const auto keys = sql::plan::required_keys(terms, source.id, *source.table);
  const auto order = sql::plan::path_order(*source.table, source.access);
  return keys && order && sql::plan::keys_follow_order(*order, *keys);
}

// True when the statement reads a stored column of the table that the
// index's entries do not hold, so that no chain over them can be built. Only
// said of an index that keys plain columns and is not partial (an expression
// key or a partial index's condition may stand in for the columns it names).
bool entries_lack_a_column_read(const sql::ColumnUse& use, const sql::TableInfo& table, const sql::IndexInfo& index,
                                const TreeLayout& layout) {
  if (index.partial_sql || use.every_column || use.outside_where || !use.functions.empty()) return false;
  if (!std::ranges::all_of(index.columns, [](const sql::IndexColumnInfo& k) { return k.plain_column().has_value(); }))
    return false;
  return std::ranges::any_of(use.columns, [&](sql::ColumnNumber c) {
    return c < table.columns.size() && table.columns[c].is_stored() &&
           (c >= layout.column_map.size() || !layout.column_map[c]);
  });
}

}  // namespace

bool aggregates_allow_covering(const sql::BoundSelect& select) {
  using F = sql::AggregateFunction;
  return std::ranges::all_of(select.aggregates, [](const sql::BoundAggregate& a) {
    if (a.external) return false;
    switch (a.func) {
      case F::Count:
      case F::Min:
      case F::Max:
        return true;
      case F::Sum:
      case F::Total:
      case F::Avg:
        return a.arguments.empty() || (a.arguments.size() == 1 && integer_argument(a.arguments[0]));
      default:
        return false;  // group_concat, JSON arrays and the like keep the rows' order
    }
  });
}

Result<bool> move_to_covering_index(const sql::PhysicalPlan& plan, TreeCatalog& catalog, Prepared& prepared,
                                    std::shared_ptr<const sql::ColumnUse>* first_use) {
  if (prepared.force.scan || prepared.stages.size() != 1 || prepared.stages[0].kind != StageKind::Scan) return false;
  // The planner's switch that keeps index paths from covering keeps this one off too.
  if (plan.sources.size() != 1 || plan.levers.has(sql::Levers::kCoveringIndex)) return false;
  const sql::PlannedSource& source = plan.sources[0];
  if (!source.access.as<sql::AccessPath::FullScan>() || !source.table ||
      source.table->kind != sql::TableKind::Table || !aggregates_allow_covering(plan.select))
    return false;
  // The join steps read the table itself (a correlated subquery takes them).
  if (join::steps::wanted(plan)) return false;
  // An ORDER BY the table's own order answers is kept from the sort an index's order would need.
  if (!plan.select.order_by.empty() && !plan.sorts_for_order_by) return false;
  // So are groups it gives one after another, which stream through the aggregate.
  if (source_order_groups(plan)) return false;
  const sql::TableInfo& table = *source.table;
  std::shared_ptr<const sql::ColumnUse> own_use;
  std::shared_ptr<const sql::ColumnUse>& use = first_use ? *first_use : own_use;  // learnt for the first index worth a trial
  for (const std::uint64_t candidate : catalog.covering_candidates(table.root)) {
    const auto index = std::ranges::find(table.indexes, candidate, [](const sql::IndexInfo& i) { return std::uint64_t{i.root}; });
    if (index != table.indexes.end() && !sql::cost::index_is_narrower(table, *index)) continue;
    const std::shared_ptr<const TreeLayout> layout = catalog.layout(candidate);
    if (!layout) return fail(refusal("no layout imported for root page " + std::to_string(candidate)));
    if (index != table.indexes.end()) {
      if (!use) use = std::make_shared<const sql::ColumnUse>(plan.select.columns_read(source.id));
      if (entries_lack_a_column_read(*use, table, *index, *layout)) continue;
    }
    Prepared trial;
    trial.force = prepared.force;
    trial.first_reads = use;
    Stage stage = prepared.stages[0];
    stage.tree = candidate;
    stage.width = layout->width;
    stage.mask.reset();
    trial.stages.push_back(std::move(stage));
    // The chain builds only when the entries carry every column the query reads.
    params::Params fresh;
    auto rows = std::make_shared<RowSet>();
    if (!exec::chain::build_prepared(plan, catalog, trial, fresh,
                                     std::make_unique<ops::collect::CollectInto>(std::nullopt, rows)))
      continue;
    prepared.stages = std::move(trial.stages);
    return true;
  }
  return false;
}

}  // namespace qv::exec::physical::stages
