#include "sql/plan/join_order.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "sql/plan/path_cost.h"

namespace qv::sql::plan {

// What the search shares between the orders it prices: the select, the term
// pool, and the estimates of planned sources. A source's path depends only on
// the source, whether it comes first, which sources stand before it and the
// consumed marks it meets, so an estimate is kept under exactly those.
struct JoinSearch {
  struct Planned {
    Estimate estimate;
    Consumed consumed;  // the marks after planning the source
  };

  const SelectScope& scope;
  const BoundExprList& pool;
  Levers levers;
  std::vector<const BoundSource*> sources;  // by id, for the run's ids
  std::vector<SourceId> ids;                // the run's ids in FROM order
  std::optional<std::vector<SourceId>> kept;
  double kept_total = 0;
  std::unordered_map<std::string, Planned> planned;

  std::size_t index_of(SourceId id) const {
    return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
  }

  const Planned& plan_at(const std::vector<SourceId>& order, std::size_t position, const Consumed& marks) {
    const std::size_t which = index_of(order[position]);
    const BoundSource& source = *sources[which];
    std::string key;
    key.push_back(static_cast<char>(which));
    if (source.rows_kind() == BoundSource::RowsKind::Table) {
      // A table's path depends on its place; a subquery's never does.
      std::uint32_t before = 0;
      for (std::size_t p = 0; p < position; ++p) before |= 1u << index_of(order[p]);
      key.push_back(position == 0 ? 1 : 0);
      key.append(reinterpret_cast<const char*>(&before), sizeof(before));
      key.append(reinterpret_cast<const char*>(marks.data()), marks.size());
    }
    auto found = planned.find(key);
    if (found != planned.end()) return found->second;
    Consumed after = marks;
    const AccessPath path = plan_source(position, order, source, scope, pool, after, levers);
    const Estimate estimate = source.table ? path_cost(*source.table, path) : Estimate{};
    return planned.emplace(std::move(key), Planned{estimate, std::move(after)}).first->second;
  }

  void evaluate(const std::vector<SourceId>& order) {
    Consumed marks(pool.size(), 0);
    double total = 0;
    double rows_before = 1;
    for (std::size_t p = 0; p < order.size(); ++p) {
      const Planned& planned_source = plan_at(order, p, marks);
      total += planned_source.estimate.cost * rows_before;
      rows_before *= std::max(planned_source.estimate.rows, 1.0);
      marks = planned_source.consumed;
    }
    if (!kept || total < kept_total - cost::kTolerance) {
      kept = order;
      kept_total = total;
    }
  }
};

void search_join_orders(std::vector<SourceId>& order, std::size_t depth, JoinSearch& context) {
  if (depth == order.size()) {
    context.evaluate(order);
    return;
  }
  for (std::size_t i = depth; i < order.size(); ++i) {
    std::swap(order[depth], order[i]);
    search_join_orders(order, depth + 1, context);
    std::swap(order[depth], order[i]);
  }
}

std::optional<std::vector<SourceId>> cheapest_join_order(const SelectScope& scope, const BoundExprList& pool,
                                                         const std::vector<SourceId>& run, Levers levers) {
  if (run.size() < 2 || run.size() > kMaxSearchedRun) return std::nullopt;
  JoinSearch search{scope, pool, levers, {}, run, std::nullopt, 0, {}};
  for (SourceId id : run) {
    const auto at = std::find_if(scope.select.sources.begin(), scope.select.sources.end(),
                                 [&](const BoundSource& source) { return source.id == id; });
    if (at == scope.select.sources.end()) return std::nullopt;
    search.sources.push_back(&*at);
  }
  std::vector<SourceId> order = run;
  search_join_orders(order, 0, search);
  return search.kept;
}

std::vector<SourceId> order_join_run(const SelectScope& scope, const BoundExprList& pool,
                                     const std::vector<SourceId>& run, Levers levers) {
  if (auto order = cheapest_join_order(scope, pool, run, levers)) return std::move(*order);
  return run;
}

}  // namespace qv::sql::plan
