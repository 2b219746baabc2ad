#pragma once
// The greedy step and the layer search, over any distance (exact or
// quantised) and any way of reading adjacency lists.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "retrieval/hnsw/graph.h"

namespace qv::retrieval::hnsw {

inline bool scored_before(const Scored& a, const Scored& b) {
  return vectors::hit_before(a.distance, a.node, b.distance, b.node);
}

// Nodes visited by one search, as tags of a per-thread list: a fresh tag per
// search stands for a freshly zeroed flag list. Tags of two bytes keep the
// list of a large graph within the processor's nearer caches.
class VisitedNodes {
 public:
  static VisitedNodes& for_this_thread(std::size_t nodes);
  bool test_and_set(std::uint32_t node) {
    if (node >= tags_.size()) return true;
    if (tags_[node] == epoch_) return true;
    tags_[node] = epoch_;
    return false;
  }

 private:
  void start(std::size_t nodes);
  std::vector<std::uint16_t> tags_;
  std::uint16_t epoch_ = 0;
};

// Greedy descent with `read(l, node)` giving a span or a copy of the list.
template <class Dist, class Read>
std::uint32_t greedy_with(std::size_t l, std::uint32_t e, const Dist& dist, const Read& read) {
  std::uint32_t best = e;
  float d_best = dist(e);
  for (;;) {
    bool changed = false;
    const auto list = read(l, best);
    for (std::uint32_t v : list) {
      const float d = dist(v);
      if (vectors::distance_before(d, d_best)) {
        best = v;
        d_best = d;
        changed = true;
      }
    }
    if (!changed) return best;
  }
}

struct FarthestFirst {
  bool operator()(const Scored& a, const Scored& b) const { return scored_before(a, b); }
};
struct NearestFirst {
  bool operator()(const Scored& a, const Scored& b) const { return scored_before(b, a); }
};

// A binary heap over a vector, as std::priority_queue keeps one (the same
// heap operations in the same order), whose room outlives a clear.
template <class Order>
class ScoredHeap {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const Scored& top() const { return items_.front(); }
  void push(const Scored& s) {
    items_.push_back(s);
    std::push_heap(items_.begin(), items_.end(), Order{});
  }
  void pop() {
    std::pop_heap(items_.begin(), items_.end(), Order{});
    items_.pop_back();
  }
  void clear() { items_.clear(); }

 private:
  std::vector<Scored> items_;
};

struct NoPrefetch {
  void operator()(std::uint32_t) const {}
};

// The distance past which a walk given a bound stops: it still expands every
// entry, then ends once the nearest candidate left is farther than the bound
// (a caller that holds enough nearer hits elsewhere needs nothing past it),
// but only after it has reached a node within the bound: the way from an
// entry to the query's neighbourhood often passes farther nodes first, and a
// walk cut short there would miss the few rows of its graph that count.
inline bool past_bound(float bound, float distance, std::size_t expansions, std::size_t entries, bool reached) {
  return reached && expansions >= entries && vectors::distance_before(bound, distance);
}

// Starts loading node's list where the reader can (a reader of lists that
// lie in one array).
template <class Read>
void prefetch_list_of(const Read& read, std::size_t l, std::uint32_t node) {
  if constexpr (requires { read.prefetch(l, node); }) read.prefetch(l, node);
}

// `prefetch(node)` is told every unvisited neighbour of an expanded node before
// any of them is scored, so their vectors come from memory side by side; the
// list of the next candidate is set on its way meanwhile.
template <class Dist, class Read, class Prefetch = NoPrefetch>
std::vector<Scored> search_layer_with(std::size_t list_count, std::span<const std::uint32_t> entries, std::size_t ef,
                                      const Dist& dist, const Read& read, std::size_t l,
                                      const Prefetch& prefetch = Prefetch{},
                                      float bound = std::numeric_limits<float>::max()) {
  VisitedNodes& visited = VisitedNodes::for_this_thread(list_count);
  // The two queues and the list of fresh neighbours keep their room from one
  // search of this thread to the next.
  thread_local ScoredHeap<NearestFirst> candidates;
  thread_local ScoredHeap<FarthestFirst> results;
  thread_local std::vector<std::uint32_t> fresh;
  candidates.clear();
  results.clear();
  bool reached = false;  // a node within the bound was scored
  for (std::uint32_t e : entries) {
    if (e >= list_count || visited.test_and_set(e)) continue;
    const Scored s{dist(e), e};
    candidates.push(s);
    results.push(s);
    reached = reached || vectors::distance_before(s.distance, bound);
  }
  while (results.size() > ef) results.pop();
  constexpr float kLargest = std::numeric_limits<float>::max();
  const std::size_t seeded = candidates.size();
  std::size_t expansions = 0;
  while (!candidates.empty()) {
    const Scored c = candidates.top();
    candidates.pop();
    float f = results.empty() ? kLargest : results.top().distance;
    if (results.size() >= ef && vectors::distance_before(f, c.distance)) break;
    if (past_bound(bound, c.distance, expansions, seeded, reached)) break;
    ++expansions;
    const auto list = read(l, c.node);
    if (!candidates.empty()) prefetch_list_of(read, l, candidates.top().node);
    // Marks the unvisited neighbours first and sets all their vectors on their
    // way from memory, then scores them in list order.
    fresh.clear();
    for (const std::uint32_t v : list) {
      if (v >= list_count || visited.test_and_set(v)) continue;
      fresh.push_back(v);
      prefetch(v);
    }
    for (const std::uint32_t v : fresh) {
      const float d = dist(v);
      f = results.empty() ? kLargest : results.top().distance;
      if (results.size() < ef || vectors::distance_before(d, f)) {
        candidates.push({d, v});
        results.push({d, v});
        if (results.size() > ef) results.pop();
        reached = reached || vectors::distance_before(d, bound);
      }
    }
  }
  std::vector<Scored> out;
  out.reserve(results.size());
  while (!results.empty()) {
    out.push_back(results.top());
    results.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Plain lists of a graph that nothing changes meanwhile.
struct PlainLists {
  const std::vector<Layer>& layers;
  std::span<const std::uint32_t> operator()(std::size_t l, std::uint32_t node) const {
    if (l >= layers.size() || node >= layers[l].size()) return {};
    return layers[l][node];
  }
};

// The lists of a graph that nothing changes meanwhile, layer 0's from its
// flat array.
struct GraphLists {
  const Hnsw& graph;
  std::span<const std::uint32_t> operator()(std::size_t l, std::uint32_t node) const { return graph.list(l, node); }
  void prefetch(std::size_t l, std::uint32_t node) const { graph.prefetch_list(l, node); }
};

template <class Dist>
std::uint32_t greedy(const std::vector<Layer>& layers, std::size_t l, std::uint32_t e, const Dist& dist) {
  return greedy_with(l, e, dist, PlainLists{layers});
}

template <class Dist, class Prefetch = NoPrefetch>
std::vector<Scored> search_layer(const std::vector<Layer>& layers, std::size_t l,
                                 std::span<const std::uint32_t> entries, std::size_t ef, const Dist& dist,
                                 const Prefetch& prefetch = Prefetch{},
                                 float bound = std::numeric_limits<float>::max()) {
  const std::size_t count = l < layers.size() ? layers[l].size() : 0;
  return search_layer_with(count, entries, ef, dist, PlainLists{layers}, l, prefetch, bound);
}

template <class Dist>
std::uint32_t greedy(const Hnsw& g, std::size_t l, std::uint32_t e, const Dist& dist) {
  return greedy_with(l, e, dist, GraphLists{g});
}

template <class Dist, class Prefetch = NoPrefetch>
std::vector<Scored> search_layer(const Hnsw& g, std::size_t l, std::span<const std::uint32_t> entries,
                                 std::size_t ef, const Dist& dist, const Prefetch& prefetch = Prefetch{},
                                 float bound = std::numeric_limits<float>::max()) {
  return search_layer_with(g.list_count(l), entries, ef, dist, GraphLists{g}, l, prefetch, bound);
}

}  // namespace qv::retrieval::hnsw
