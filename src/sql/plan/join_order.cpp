#include "sql/plan/join_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>

#include "sql/plan/join_paths.h"
#include "sql/plan/path_cost.h"

namespace qv::sql::plan {

// What the search shares between the orders it prices: the select, the term
// pool, the partial sums of the order being built, and what planning a
// source after a given prefix gives.
//
// A table's path depends only on the table, which sources stand before it
// (whether it comes first among them) and the consumed marks it meets; a
// subquery's path depends on nothing of the order and leaves the marks as
// they are. So a prefix is known by its state, the set of placed sources and
// the marks they left, and each state remembers, per source placed next, the
// estimate and the state that follows: every source is planned once per
// state it meets, and placing a source already planned there is two lookups.
//
// The search builds each order position by position in the swap sequence,
// so an order's total is summed as its prefix is placed. Costs are never
// negative and rows count at least 1, so the sources still to come add at
// least their least possible cost times the rows of the prefix: a prefix
// whose sum with that floor already reaches the kept total (less the
// tolerance) cannot give an order that is kept, and its orders are skipped.
// That changes nothing the search answers.
struct JoinSearch {
  static constexpr std::int32_t kNotPlanned = -1;
  // Placing one source after a state.
  struct Step {
    Estimate estimate;
    std::uint32_t next = 0;  // the state after it
  };
  // The sum and rows of a prefix whose completions have all been priced.
  struct Reached {
    double total = 0;
    double rows_before = 1;
  };
  static constexpr std::size_t kMaxExplored = 8;
  struct State {
    std::uint32_t placed = 0;  // bit i: ids[i] stands in the prefix
    std::uint32_t marks = 0;   // in marks_seen
    std::array<std::int32_t, kMaxSearchedRun> steps;  // by position in `ids`, in `steps`
    std::vector<Reached> explored;  // at most kMaxExplored
  };
  // The partial sum once the first k positions are placed.
  struct Prefix {
    double total = 0;
    double rows_before = 1;
    std::uint32_t state = 0;
  };

  const SelectScope& scope;
  const BoundExprList& pool;
  Levers levers;
  std::vector<const BoundSource*> sources;  // by position in `ids`
  std::vector<SourceId> ids;                // the run's ids in FROM order
  std::vector<std::size_t> which;           // which[p]: the position in `ids` of order[p]
  std::optional<std::vector<SourceId>> kept;
  double kept_total = 0;
  // Orders whose totals reach the ceiling are skipped. That keeps what the
  // whole search keeps as long as the first order kept lies below the
  // ceiling by more than the tolerance (below it, both searches keep the
  // same orders); otherwise the search is `unsure` and runs again without.
  std::optional<double> ceiling;
  bool unsure = false;
  std::vector<Prefix> prefixes;
  std::vector<Consumed> marks_seen;
  std::unordered_map<std::string, std::uint32_t> marks_ids;  // under the marks' bytes
  std::vector<State> states;
  // by_placed[set]: the states of that set of placed sources, as (marks, state).
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> by_placed;
  std::vector<Step> steps;
  std::vector<std::optional<Estimate>> fixed;  // by position in `ids`: a subquery's estimate, once planned
  // floor_of[set]: the least cost the sources of the set (bit i: ids[i]) can add per row before them.
  std::vector<double> floor_of;

  JoinSearch(const SelectScope& scope, const BoundExprList& pool, const std::vector<SourceId>& run, Levers levers)
      : scope(scope), pool(pool), levers(levers), ids(run) {}

  std::uint32_t marks_id(Consumed marks) {
    const auto [at, added] = marks_ids.try_emplace(std::string(marks.begin(), marks.end()),
                                                   static_cast<std::uint32_t>(marks_seen.size()));
    if (added) marks_seen.push_back(std::move(marks));
    return at->second;
  }

  std::uint32_t state_id(std::uint32_t placed, std::uint32_t marks) {
    auto& known = by_placed[placed];
    for (const auto& [seen_marks, state] : known) {
      if (seen_marks == marks) return state;
    }
    const auto id = static_cast<std::uint32_t>(states.size());
    known.emplace_back(marks, id);
    State state;
    state.placed = placed;
    state.marks = marks;
    state.steps.fill(kNotPlanned);
    states.push_back(std::move(state));
    return id;
  }

  // The least cost a path of the source can have. path_cost prices every
  // path of an ordinary table at least a full scan or one seek (the seek's
  // log2 of the rows, plus one row), and a virtual table's scan at least one
  // row; a subquery counts nothing here.
  static double cost_floor(const BoundSource& source) {
    if (source.rows_kind() != BoundSource::RowsKind::Table || !source.table) return 0;
    if (source.table->module) return 1;
    const double n = cost::table_rows(*source.table);
    return std::min(std::log2(std::max(n, 2.0)) + 1, std::max(n, 1.0));
  }

  // The step of placing ids[index] at `position` of `order` after the state.
  const Step& plan_at(const std::vector<SourceId>& order, std::size_t position, std::size_t index,
                      std::uint32_t state_index) {
    if (const std::int32_t known = states[state_index].steps[index]; known != kNotPlanned) return steps[known];
    const BoundSource& source = *sources[index];
    const std::uint32_t placed = states[state_index].placed | (1u << index);
    const std::uint32_t marks = states[state_index].marks;
    Step step;
    if (source.rows_kind() != BoundSource::RowsKind::Table) {
      if (!fixed[index]) {
        Consumed untouched = marks_seen[marks];
        const AccessPath path = plan_source(position, order, source, scope, pool, untouched, levers);
        fixed[index] = source.table ? path_cost(*source.table, path) : Estimate{};
      }
      step = Step{*fixed[index], state_id(placed, marks)};
    } else {
      Consumed after = marks_seen[marks];
      const AccessPath path = plan_source(position, order, source, scope, pool, after, levers);
      const Estimate estimate = source.table ? path_cost(*source.table, path) : Estimate{};
      step = Step{estimate, state_id(placed, marks_id(std::move(after)))};
    }
    states[state_index].steps[index] = static_cast<std::int32_t>(steps.size());
    return steps.emplace_back(step);
  }

  // Places the source at `position` after the prefix before it; false when
  // the orders that start so can no longer be kept.
  bool place(const std::vector<SourceId>& order, std::size_t position) {
    const Prefix before = prefixes[position];
    const Step& step = plan_at(order, position, which[position], before.state);
    Prefix& next = prefixes[position + 1];
    next.total = before.total + step.estimate.cost * before.rows_before;
    next.rows_before = before.rows_before * std::max(step.estimate.rows, 1.0);
    next.state = step.next;
    // The orders' totals are summed in floating point, each step rounding
    // by at most one part in 2^53; the margin covers the rounding of the
    // remaining eight additions and products.
    const std::uint32_t rest = static_cast<std::uint32_t>(floor_of.size() - 1) & ~states[next.state].placed;
    const double least =
        floor_of[rest] > 0 ? (next.total + floor_of[rest] * next.rows_before) * (1 - 1e-12) : next.total;
    if (ceiling && !(least < *ceiling)) return false;
    if (kept && !(least < kept_total - cost::kTolerance)) return false;
    // An earlier prefix of the same state with no greater sum and rows has
    // had every completion priced: the same completions here sum to no less
    // (the sums and products are monotone), so none of them can be kept.
    for (const Reached& seen : states[next.state].explored) {
      if (seen.total <= next.total && seen.rows_before <= next.rows_before) return false;
    }
    return true;
  }

  // The least total of the orders built greedily from each first source
  // (each next source the one that adds least, the first met on a tie); a
  // build stops once its sum reaches the least total so far. Its steps are
  // the search's own, kept for it.
  std::optional<double> greedy_total() {
    const std::size_t n = ids.size();
    std::optional<double> best;
    std::vector<SourceId> order(n);
    for (std::size_t first = 0; first < n; ++first) {
      std::vector<std::size_t> placed;
      Prefix prefix = prefixes[0];
      while (placed.size() < n && (!best || prefix.total < *best)) {
        const std::size_t position = placed.size();
        std::optional<std::pair<Prefix, std::size_t>> choice;
        for (std::size_t candidate = 0; candidate < n; ++candidate) {
          if (position == 0 ? candidate != first : (states[prefix.state].placed >> candidate & 1) != 0) continue;
          std::size_t k = 0;
          for (std::size_t index : placed) order[k++] = ids[index];
          order[k++] = ids[candidate];
          for (std::size_t other = 0; other < n; ++other) {
            if (other != candidate && (states[prefix.state].placed >> other & 1) == 0) order[k++] = ids[other];
          }
          const Step& step = plan_at(order, position, candidate, prefix.state);
          const Prefix next{prefix.total + step.estimate.cost * prefix.rows_before,
                            prefix.rows_before * std::max(step.estimate.rows, 1.0), step.next};
          if (!choice || next.total < choice->first.total) choice = std::pair{next, candidate};
        }
        prefix = choice->first;
        placed.push_back(choice->second);
      }
      if (placed.size() == n && (!best || prefix.total < *best)) best = prefix.total;
    }
    return best;
  }

  // Records that the orders after the prefix of `length` positions have all been priced.
  void explored(std::size_t length) {
    const Prefix& prefix = prefixes[length];
    std::vector<Reached>& seen = states[prefix.state].explored;
    if (seen.size() < kMaxExplored) seen.push_back({prefix.total, prefix.rows_before});
  }

  void evaluate(const std::vector<SourceId>& order) {
    const double total = prefixes[order.size()].total;
    if (!kept && ceiling && !(total < *ceiling - cost::kTolerance)) unsure = true;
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
    if (context.place(order, depth)) {
      search_join_orders(order, depth + 1, context);
      context.explored(depth + 1);
    }
    std::swap(order[depth], order[i]);
    std::swap(context.which[depth], context.which[i]);
  }
}

std::optional<std::vector<SourceId>> cheapest_join_order(const SelectScope& scope, const BoundExprList& pool,
                                                         const std::vector<SourceId>& run, Levers levers) {
  if (run.size() < 2 || run.size() > kMaxSearchedRun) return std::nullopt;
  JoinSearch search(scope, pool, run, levers);
  for (std::size_t i = 0; i < run.size(); ++i) search.which.push_back(i);
  for (SourceId id : run) {
    const auto at = std::find_if(scope.select.sources.begin(), scope.select.sources.end(),
                                 [&](const BoundSource& source) { return source.id == id; });
    if (at == scope.select.sources.end()) return std::nullopt;
    search.sources.push_back(&*at);
  }
  search.fixed.resize(run.size());
  search.floor_of.assign(std::size_t{1} << run.size(), 0.0);
  search.by_placed.resize(search.floor_of.size());
  for (std::size_t set = 1; set < search.floor_of.size(); ++set) {
    const std::size_t lowest = static_cast<std::size_t>(__builtin_ctzll(set));
    search.floor_of[set] = search.floor_of[set & (set - 1)] + JoinSearch::cost_floor(*search.sources[lowest]);
  }
  search.prefixes.resize(run.size() + 1);
  search.prefixes[0].state = search.state_id(0, search.marks_id(Consumed(pool.size(), 0)));
  std::vector<SourceId> order = run;
  if (const auto greedy = search.greedy_total()) search.ceiling = *greedy * (1 + 1e-12) + 2 * cost::kTolerance;
  search_join_orders(order, 0, search);
  if (search.ceiling && (search.unsure || !search.kept)) {
    search.ceiling.reset();
    search.kept.reset();
    for (JoinSearch::State& state : search.states) state.explored.clear();
    search_join_orders(order, 0, search);
  }
  return search.kept;
}

std::vector<SourceId> order_join_run(const SelectScope& scope, const BoundExprList& pool,
                                     const std::vector<SourceId>& run, Levers levers) {
  if (auto order = cheapest_join_order(scope, pool, run, levers)) return std::move(*order);
  if (run.size() > kMaxSearchedRun) return join_order_by_paths(scope, pool, run, levers);
  return run;
}

}  // namespace qv::sql::plan
