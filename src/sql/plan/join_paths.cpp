#include "sql/plan/join_paths.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "sql/plan/path_cost.h"
#include "sql/plan/terms.h"

namespace qv::sql::plan {
namespace {

// Products of many row estimates overflow; past this they count as equal.
constexpr double kLargest = 1e280;

double capped(double value) { return std::min(value, kLargest); }

// What placing one source in one situation gives: its estimate and the
// terms its path consumes.
struct Step {
  Estimate estimate;
  std::vector<std::uint32_t> consumed;
};

struct PartialOrder {
  std::vector<std::size_t> placed;  // positions in the run, in join order
  std::vector<std::uint8_t> is_placed;
  Consumed marks;
  double total = 0;
  double rows_before = 1;
};

class PathSearch {
 public:
  PathSearch(const SelectScope& scope, const BoundExprList& pool, const std::vector<SourceId>& run, Levers levers)
      : scope_(scope), pool_(pool), levers_(levers), ids_(run) {}

  bool prepare() {
    for (SourceId id : ids_) {
      const auto at = std::find_if(scope_.select.sources.begin(), scope_.select.sources.end(),
                                   [&](const BoundSource& source) { return source.id == id; });
      if (at == scope_.select.sources.end()) return false;
      sources_.push_back(&*at);
    }
    const std::size_t n = ids_.size();
    neighbours_.resize(n);
    terms_of_.resize(n);
    steps_.resize(n);
    for (std::uint32_t t = 0; t < pool_.size(); ++t) {
      std::vector<std::size_t> in_run;
      for (SourceId id : sources_read(pool_[t])) {
        const auto at = std::find(ids_.begin(), ids_.end(), id);
        if (at != ids_.end()) in_run.push_back(static_cast<std::size_t>(at - ids_.begin()));
      }
      // A term that reads none of the run may be answered by any of them.
      if (in_run.empty()) {
        for (std::size_t i = 0; i < n; ++i) terms_of_[i].push_back(t);
        continue;
      }
      for (std::size_t i : in_run) {
        terms_of_[i].push_back(t);
        for (std::size_t j : in_run) {
          if (j != i && std::find(neighbours_[i].begin(), neighbours_[i].end(), j) == neighbours_[i].end())
            neighbours_[i].push_back(j);
        }
      }
    }
    return true;
  }

  std::vector<SourceId> run() {
    const std::size_t n = ids_.size();
    const std::size_t kept = kept_join_paths(n);
    PartialOrder start;
    start.is_placed.assign(n, 0);
    start.marks.assign(pool_.size(), 0);
    std::vector<PartialOrder> paths{std::move(start)};
    for (std::size_t position = 0; position < n; ++position) {
      std::vector<PartialOrder> next;
      std::unordered_map<std::string, std::size_t> by_placed;
      for (const PartialOrder& path : paths) {
        for (std::size_t candidate = 0; candidate < n; ++candidate) {
          if (path.is_placed[candidate]) continue;
          const Step& step = step_of(path, candidate);
          const double total = capped(path.total + capped(step.estimate.cost * path.rows_before));
          const double rows = capped(path.rows_before * std::max(step.estimate.rows, 1.0));
          std::string key(path.is_placed.begin(), path.is_placed.end());
          key[candidate] = 1;
          const auto [at, added] = by_placed.try_emplace(std::move(key), next.size());
          if (!added && !cheaper(total, rows, next[at->second])) continue;
          PartialOrder extended = path;
          extended.placed.push_back(candidate);
          extended.is_placed[candidate] = 1;
          for (std::uint32_t t : step.consumed) extended.marks[t] = 1;
          extended.total = total;
          extended.rows_before = rows;
          if (added) {
            next.push_back(std::move(extended));
          } else {
            next[at->second] = std::move(extended);
          }
        }
      }
      std::stable_sort(next.begin(), next.end(), [](const PartialOrder& a, const PartialOrder& b) {
        return cheaper(a.total, a.rows_before, b);
      });
      if (next.size() > kept) next.resize(kept);
      paths = std::move(next);
    }
    std::vector<SourceId> order;
    for (std::size_t index : paths.front().placed) order.push_back(ids_[index]);
    return order;
  }

 private:
  static bool cheaper(double total, double rows, const PartialOrder& than) {
    if (total < than.total - cost::kTolerance) return true;
    if (total > than.total + cost::kTolerance) return false;
    return rows < than.rows_before;
  }

  // The situation a source meets after the partial order, as bytes: whether
  // it comes first, which of its neighbours are placed, the marks of its terms.
  std::string situation(const PartialOrder& path, std::size_t candidate) const {
    std::string key(1, path.placed.empty() ? '1' : '0');
    for (std::size_t j : neighbours_[candidate]) key.push_back(static_cast<char>(path.is_placed[j]));
    for (std::uint32_t t : terms_of_[candidate]) key.push_back(static_cast<char>(path.marks[t]));
    return key;
  }

  const Step& step_of(const PartialOrder& path, std::size_t candidate) {
    auto& known = steps_[candidate];
    std::string key = situation(path, candidate);
    if (const auto at = known.find(key); at != known.end()) return at->second;
    std::vector<SourceId> order;
    order.reserve(ids_.size());
    for (std::size_t index : path.placed) order.push_back(ids_[index]);
    order.push_back(ids_[candidate]);
    for (std::size_t index = 0; index < ids_.size(); ++index) {
      if (index != candidate && !path.is_placed[index]) order.push_back(ids_[index]);
    }
    const BoundSource& source = *sources_[candidate];
    Consumed after = path.marks;
    const AccessPath access = plan_source(path.placed.size(), order, source, scope_, pool_, after, levers_);
    Step step;
    step.estimate = source.table ? path_cost(*source.table, access) : Estimate{};
    // A subquery's rows answer no term of the run.
    if (source.rows_kind() == BoundSource::RowsKind::Table) {
      for (std::uint32_t t = 0; t < after.size(); ++t) {
        if (after[t] != 0 && path.marks[t] == 0) step.consumed.push_back(t);
      }
    }
    return known.emplace(std::move(key), std::move(step)).first->second;
  }

  const SelectScope& scope_;
  const BoundExprList& pool_;
  Levers levers_;
  std::vector<SourceId> ids_;
  std::vector<const BoundSource*> sources_;
  std::vector<std::vector<std::size_t>> neighbours_;  // by position in the run: the sources sharing a term
  std::vector<std::vector<std::uint32_t>> terms_of_;  // by position in the run: the terms its path may answer
  std::vector<std::unordered_map<std::string, Step>> steps_;  // by position in the run, under the situation
};

}  // namespace

std::size_t kept_join_paths(std::size_t sources) { return std::min<std::size_t>(16, 4 + sources / 4); }

std::vector<SourceId> join_order_by_paths(const SelectScope& scope, const BoundExprList& pool,
                                          const std::vector<SourceId>& run, Levers levers) {
  if (run.size() < 2) return run;
  PathSearch search(scope, pool, run, levers);
  if (!search.prepare()) return run;
  return search.run();
}

}  // namespace qv::sql::plan
