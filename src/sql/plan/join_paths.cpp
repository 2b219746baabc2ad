#include "sql/plan/join_paths.h"

#include <algorithm>
#include <cstdint>
#include <random>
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
  // By position in the run: what placing that source next gives, once
  // known. Kept from the order this one extends while the source's
  // situation stays the same.
  std::vector<const Step*> next_steps;
  std::uint64_t set_hash = 0;  // of the placed sources
  double total = 0;
  double rows_before = 1;
};

// The extensions met at one position under the hashes of their placed
// sets: open addressing over a power-of-two table sized once for the most
// extensions a position meets; a new round leaves the old entries behind
// by their round number instead of clearing them.
class SetTable {
 public:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
  explicit SetTable(std::size_t most) {
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    entries_.resize(size);
  }
  void next_round() { ++round_; }
  // The slot of the extension kept under `key` this round; kEmpty, to be
  // filled, when none is.
  std::uint32_t& slot(std::uint64_t key) {
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(key * 0x9E3779B97F4A7C15u >> 20) & mask;; at = (at + 1) & mask) {
      Entry& entry = entries_[at];
      if (entry.round != round_) {
        entry = Entry{key, kEmpty, round_};
        return entry.slot;
      }
      if (entry.key == key) return entry.slot;
    }
  }

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::uint32_t slot = kEmpty;
    std::uint32_t round = 0;
  };
  std::vector<Entry> entries_;
  std::uint32_t round_ = 0;
};

// A partial order extended by one source, before it is kept or dropped.
struct Extension {
  std::size_t from = 0;  // the partial order extended
  std::size_t candidate = 0;
  std::size_t met = 0;  // the order it was met in
  const Step* step = nullptr;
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
    readers_of_.resize(pool_.size());
    for (std::uint32_t t = 0; t < pool_.size(); ++t) {
      std::vector<std::size_t> in_run;
      for (SourceId id : sources_read(pool_[t])) {
        const auto at = std::find(ids_.begin(), ids_.end(), id);
        if (at != ids_.end()) in_run.push_back(static_cast<std::size_t>(at - ids_.begin()));
      }
      // A term that reads none of the run may be answered by any of them.
      if (in_run.empty()) {
        for (std::size_t i = 0; i < n; ++i) terms_of_[i].push_back(t);
        for (std::size_t i = 0; i < n; ++i) readers_of_[t].push_back(i);
        continue;
      }
      for (std::size_t i : in_run) {
        terms_of_[i].push_back(t);
        readers_of_[t].push_back(i);
        for (std::size_t j : in_run) {
          if (j != i && std::find(neighbours_[i].begin(), neighbours_[i].end(), j) == neighbours_[i].end())
            neighbours_[i].push_back(j);
        }
      }
    }
    own_terms_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::uint32_t t : terms_of_[i]) own_terms_[i].push_back(pool_[t]);
    return true;
  }

  std::vector<SourceId> run() {
    const std::size_t n = ids_.size();
    const std::size_t kept = kept_join_paths(n);
    std::mt19937_64 bits(n);
    for (std::size_t i = 0; i < n; ++i) set_bits_.push_back(bits());
    PartialOrder start;
    start.is_placed.assign(n, 0);
    start.marks.assign(pool_.size(), 0);
    start.next_steps.assign(n, nullptr);
    std::vector<PartialOrder> paths{std::move(start)};
    std::vector<PartialOrder> next;  // the orders kept at this position, their storage reused
    std::vector<Extension> extensions;
    SetTable by_placed(kept * n);
    for (std::size_t position = 0; position < n; ++position) {
      extensions.clear();
      by_placed.next_round();
      for (std::size_t from = 0; from < paths.size(); ++from) {
        PartialOrder& path = paths[from];
        for (std::size_t candidate = 0; candidate < n; ++candidate) {
          if (path.is_placed[candidate]) continue;
          const Step*& known = path.next_steps[candidate];
          if (known == nullptr) known = &step_of(path, candidate);
          const Step& step = *known;
          Extension extension{from, candidate, extensions.size(), &step,
                              capped(path.total + capped(step.estimate.cost * path.rows_before)),
                              capped(path.rows_before * std::max(step.estimate.rows, 1.0))};
          // Two orders of the same placed sources: the cheaper stays. The
          // sets are told apart by their hashes (a clash can only drop a
          // candidate order, never give a wrong one).
          std::uint32_t& kept_at = by_placed.slot(path.set_hash ^ set_bits_[candidate]);
          if (kept_at == SetTable::kEmpty) {
            kept_at = static_cast<std::uint32_t>(extensions.size());
            extensions.push_back(extension);
          } else if (cheaper(extension, extensions[kept_at])) {
            extension.met = kept_at;
            extensions[kept_at] = extension;
          }
        }
      }
      // The cheapest first; a tie keeps the one met first.
      const std::size_t keep = std::min(kept, extensions.size());
      std::partial_sort(extensions.begin(), extensions.begin() + static_cast<std::ptrdiff_t>(keep), extensions.end(),
                        [](const Extension& a, const Extension& b) {
                          if (cheaper(a, b)) return true;
                          if (cheaper(b, a)) return false;
                          return a.met < b.met;
                        });
      extensions.resize(keep);
      next.resize(extensions.size());
      for (std::size_t e = 0; e < extensions.size(); ++e) {
        const Extension& extension = extensions[e];
        PartialOrder& extended = next[e];
        extended = paths[extension.from];
        // The situations that change: every source's once the first is
        // placed, else the placed source's neighbours' and those of the
        // readers of the terms it consumes.
        if (extended.placed.empty()) {
          std::fill(extended.next_steps.begin(), extended.next_steps.end(), nullptr);
        } else {
          for (std::size_t j : neighbours_[extension.candidate]) extended.next_steps[j] = nullptr;
          for (std::uint32_t t : extension.step->consumed)
            for (std::size_t j : readers_of_[t]) extended.next_steps[j] = nullptr;
        }
        extended.placed.push_back(extension.candidate);
        extended.is_placed[extension.candidate] = 1;
        extended.set_hash ^= set_bits_[extension.candidate];
        for (std::uint32_t t : extension.step->consumed) extended.marks[t] = 1;
        extended.total = extension.total;
        extended.rows_before = extension.rows_before;
      }
      std::swap(paths, next);
    }
    std::vector<SourceId> order;
    for (std::size_t index : paths.front().placed) order.push_back(ids_[index]);
    return order;
  }

 private:
  static bool cheaper(const Extension& a, const Extension& b) {
    if (a.total < b.total - cost::kTolerance) return true;
    if (a.total > b.total + cost::kTolerance) return false;
    return a.rows_before < b.rows_before;
  }

  // The situation a source meets after the partial order, hashed: whether
  // it comes first, which of its neighbours are placed, the marks of its
  // terms. (A clash of hashes can only misprice an order, never change what
  // a plan answers.)
  std::uint64_t situation(const PartialOrder& path, std::size_t candidate) const {
    std::uint64_t key = path.placed.empty() ? 0x9E3779B97F4A7C15u : 0;
    auto add = [&](bool bit) { key = (key ^ (bit ? 1u : 2u)) * 0x100000001B3u; };
    for (std::size_t j : neighbours_[candidate]) add(path.is_placed[j] != 0);
    for (std::uint32_t t : terms_of_[candidate]) add(path.marks[t] != 0);
    return key;
  }

  const Step& step_of(const PartialOrder& path, std::size_t candidate) {
    auto& known = steps_[candidate];
    const std::uint64_t key = situation(path, candidate);
    if (const auto at = known.find(key); at != known.end()) return at->second;
    std::vector<SourceId> order;
    order.reserve(ids_.size());
    for (std::size_t index : path.placed) order.push_back(ids_[index]);
    order.push_back(ids_[candidate]);
    for (std::size_t index = 0; index < ids_.size(); ++index) {
      if (index != candidate && !path.is_placed[index]) order.push_back(ids_[index]);
    }
    const BoundSource& source = *sources_[candidate];
    // Planned over its own terms alone, in pool order: a path answers only
    // terms that read its source (or no source of the run), which are these.
    const std::vector<std::uint32_t>& own = terms_of_[candidate];
    Consumed after(own.size(), 0);
    for (std::size_t k = 0; k < own.size(); ++k) after[k] = path.marks[own[k]];
    const AccessPath access =
        plan_source(path.placed.size(), order, source, scope_, own_terms_[candidate], after, levers_);
    Step step;
    step.estimate = source.table ? path_cost(*source.table, access) : Estimate{};
    // A subquery's rows answer no term of the run.
    if (source.rows_kind() == BoundSource::RowsKind::Table) {
      for (std::size_t k = 0; k < own.size(); ++k) {
        if (after[k] != 0 && path.marks[own[k]] == 0) step.consumed.push_back(own[k]);
      }
    }
    return known.emplace(key, std::move(step)).first->second;
  }

  const SelectScope& scope_;
  const BoundExprList& pool_;
  Levers levers_;
  std::vector<SourceId> ids_;
  std::vector<const BoundSource*> sources_;
  std::vector<std::vector<std::size_t>> neighbours_;  // by position in the run: the sources sharing a term
  std::vector<std::vector<std::uint32_t>> terms_of_;  // by position in the run: the terms its path may answer
  std::vector<std::vector<std::size_t>> readers_of_;  // by term: the positions in the run whose terms_of_ holds it
  std::vector<BoundExprList> own_terms_;                 // by position in the run: copies of its terms_of_
  std::vector<std::unordered_map<std::uint64_t, Step>> steps_;  // by position in the run, under the situation
  std::vector<std::uint64_t> set_bits_;  // by position in the run: its share of a set's hash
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
