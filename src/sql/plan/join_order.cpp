#include "sql/plan/join_order.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "sql/plan/path_cost.h"

namespace qv::sql::plan {

// What the search shares between the orders it prices: the select, the term
// pool, the state of the order being built, and the estimates of planned
// sources. A source's path depends only on the source, whether it comes
// first, which sources stand before it and the consumed marks it meets, so an
// estimate is kept under exactly those.
//
// The search builds each order position by position in the swap sequence,
// so an order's total is summed as its prefix is placed. Costs are never
// negative and rows count at least 1, so a prefix whose sum already reaches
// the kept total (less the tolerance) cannot give an order that is kept:
// its orders are skipped, which changes nothing the search answers.
struct JoinSearch {
  struct Planned {
    Estimate estimate;
    Consumed consumed;  // the marks after planning the source
  };
  // A planned source under the marks it met.
  struct Entry {
    Consumed marks;
    Planned planned;
  };
  // The partial sum once the first k positions are placed.
  struct Prefix {
    double total = 0;
    double rows_before = 1;
    std::uint32_t placed = 0;  // bit i: ids[i] stands in the prefix
    const Consumed* marks = nullptr;
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& key) const {
      return std::hash<std::uint64_t>()(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
    }
  };

  const SelectScope& scope;
  const BoundExprList& pool;
  Levers levers;
  std::vector<const BoundSource*> sources;  // by position in `ids`
  std::vector<SourceId> ids;                // the run's ids in FROM order
  std::vector<std::size_t> which;           // which[p]: the position in `ids` of order[p]
  std::optional<std::vector<SourceId>> kept;
  double kept_total = 0;
  Consumed no_marks;
  std::vector<Prefix> prefixes;
  // Under (source and place, hash of the marks); entries of the map stay in place.
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, Entry, KeyHash> planned;
  std::deque<Planned> unkept;  // planned under marks whose hash another entry holds

  static std::uint64_t marks_hash(const Consumed& marks) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::uint8_t mark : marks) hash = (hash ^ mark) * 1099511628211ull;
    return hash;
  }

  const Planned& plan_at(const std::vector<SourceId>& order, std::size_t position, const Prefix& before) {
    const std::size_t index = which[position];
    const BoundSource& source = *sources[index];
    // A table's path depends on its place and the marks it meets; a subquery's never does.
    const bool table = source.rows_kind() == BoundSource::RowsKind::Table;
    const std::uint64_t head =
        index | (table ? (std::uint64_t{position == 0} << 8 | std::uint64_t{before.placed} << 16) : 0);
    const std::uint64_t hash = table ? marks_hash(*before.marks) : 0;
    const auto found = planned.find({head, hash});
    if (found != planned.end() && (!table || found->second.marks == *before.marks)) return found->second.planned;
    Consumed after = *before.marks;
    const AccessPath path = plan_source(position, order, source, scope, pool, after, levers);
    const Estimate estimate = source.table ? path_cost(*source.table, path) : Estimate{};
    Planned result{estimate, std::move(after)};
    if (found != planned.end()) return unkept.emplace_back(std::move(result));
    return planned.emplace(std::pair{head, hash}, Entry{*before.marks, std::move(result)}).first->second.planned;
  }

  // Places the source at `position` after the prefix before it; false when
  // the orders that start so can no longer be kept.
  bool place(const std::vector<SourceId>& order, std::size_t position) {
    const Prefix& before = prefixes[position];
    const Planned& source = plan_at(order, position, before);
    Prefix& next = prefixes[position + 1];
    next.total = before.total + source.estimate.cost * before.rows_before;
    next.rows_before = before.rows_before * std::max(source.estimate.rows, 1.0);
    next.placed = before.placed | (1u << which[position]);
    next.marks = &source.consumed;
    return !kept || next.total < kept_total - cost::kTolerance;
  }

  void evaluate(const std::vector<SourceId>& order) {
    const double total = prefixes[order.size()].total;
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
    std::swap(context.which[depth], context.which[i]);
    if (context.place(order, depth)) search_join_orders(order, depth + 1, context);
    std::swap(order[depth], order[i]);
    std::swap(context.which[depth], context.which[i]);
  }
}

std::optional<std::vector<SourceId>> cheapest_join_order(const SelectScope& scope, const BoundExprList& pool,
                                                         const std::vector<SourceId>& run, Levers levers) {
  if (run.size() < 2 || run.size() > kMaxSearchedRun) return std::nullopt;
  JoinSearch search{scope, pool, levers, {}, run, {}, std::nullopt, 0, Consumed(pool.size(), 0), {}, {}, {}};
  for (std::size_t i = 0; i < run.size(); ++i) search.which.push_back(i);
  search.prefixes.resize(run.size() + 1);
  search.prefixes[0].marks = &search.no_marks;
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
