/*
 * Answers nearest-vector queries over the HNSW graph, with exact or quantised distances handed as
 * callables to one shared routine. graph_search first decides whether a plain scan should serve
 * the query; if not, it descends from the entry node through the upper layers, gathers seeds and
 * walks layer 0. A filter that excludes something goes through filtered_layer0, and the query
 * falls back to the scan if that walk spends its budget before finding k hits. The two public
 * searches differ only in the distance, scan, prefetch and bound they supply.
 */
#include <cmath>
#include <limits>
#include <queue>

#include "retrieval/flat/search.h"
#include "retrieval/hnsw/graph.h"

namespace qv::retrieval::hnsw {

namespace {

using vectors::VectorHit;

// Stops at the largest size_t instead of wrapping. A very large ef would otherwise turn 64 * ef
// into a small budget and cut the walk short.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

struct Walk {
  // Nearest first, at most ef of them.
  std::vector<Scored> results;
  // Set only when the budget ran out with fewer than ef results. A walk that ends because no
  // candidates remain leaves it false, however few it found.
  bool exhausted = false;
};

// The layer-0 walk that passes through excluded nodes without returning
// them, within a budget of 64 * max(ef, 64) expansions (and the bound, as
// the layer search takes it).
template <class Dist, class Prefetch>
Walk filtered_layer0(const Hnsw& g, const store::Store& store, const filter::CompiledFilter& filter,
                     std::span<const std::uint32_t> seeds, std::size_t ef, const Dist& dist,
                     const Prefetch& prefetch, float bound) {
  // An ef of 50 gives 3200, so the floor of 4096 applies; an ef of 100 gives 6400.
  const std::size_t budget = std::max<std::size_t>(saturating_mul(64, ef), 4096);
  const std::size_t count = g.list_count(0);
  const GraphLists lists{g};
  VisitedNodes& visited = VisitedNodes::for_this_thread(count);
  std::priority_queue<Scored, std::vector<Scored>, NearestFirst> candidates;
  std::priority_queue<Scored, std::vector<Scored>, FarthestFirst> results;
  bool reached = false;  // a node that passes within the bound was scored
  for (std::uint32_t s : seeds) {
    // The range test must come first, as the visited set is sized for count nodes. Marking here
    // also drops repeated seeds.
    if (s >= count || visited.test_and_set(s)) continue;
    const Scored sc{dist(s), s};
    candidates.push(sc);
    if (filter.passes(s, store)) {
      results.push(sc);
      reached = reached || vectors::distance_before(sc.distance, bound);
    }
  }
  while (results.size() > ef) results.pop();
  constexpr float kLargest = std::numeric_limits<float>::max();
  const std::size_t seeded = candidates.size();
  Walk out;
  std::size_t expansions = 0;
  std::vector<std::uint32_t> fresh;
  while (!candidates.empty()) {
    const Scored c = candidates.top();
    candidates.pop();
    if (expansions == budget) {
      out.exhausted = results.size() < ef;
      break;
    }
    float f = results.empty() ? kLargest : results.top().distance;
    // Candidates come out nearest first, so once ef results are held and this one is farther than
    // the worst of them, none of the rest can be nearer.
    if (results.size() >= ef && vectors::distance_before(f, c.distance)) break;
    if (past_bound(bound, c.distance, expansions, seeded, reached)) break;
    const auto list = lists(0, c.node);
    if (!candidates.empty()) lists.prefetch(0, candidates.top().node);
    // Marked and fetched first, then scored in list order (as the layer search does).
    fresh.clear();
    for (std::uint32_t v : list) {
      if (v >= count || visited.test_and_set(v)) continue;
      fresh.push_back(v);
      prefetch(v);
    }
    for (std::uint32_t v : fresh) {
      const float d = dist(v);
      // Read again for each node, because a push or pop just below may have changed the farthest
      // result.
      f = results.empty() ? kLargest : results.top().distance;
      const bool p = filter.passes(v, store);
      if (results.size() < ef || vectors::distance_before(d, f)) {
        // A node becomes a candidate whether or not it passes the filter, so its neighbours can be
        // reached through it; only a passing node takes a place among the results.
        candidates.push({d, v});
        if (p) {
          results.push({d, v});
          if (results.size() > ef) results.pop();
          reached = reached || vectors::distance_before(d, bound);
        }
      } else if (!p) {
        candidates.push({d, v});
      }
    }
    ++expansions;
  }
  out.results.reserve(results.size());
  while (!results.empty()) {
    out.results.push_back(results.top());
    results.pop();
  }
  // The heap gave up its farthest result first, and callers cut the list at k from the front.
  std::reverse(out.results.begin(), out.results.end());
  return out;
}

// The graph search over any distance: `greedy_on`, `layer_search` and `scan`
// are the exact or the quantised forms.
template <class Dist, class Scan, class Prefetch>
std::vector<VectorHit> graph_search(const Hnsw& g, const store::Store& store, const filter::CompiledFilter& filter,
                                    std::size_t k, std::optional<std::size_t> ef_override, const Dist& dist,
                                    const Scan& scan, const Prefetch& prefetch,
                                    float bound = std::numeric_limits<float>::max()) {
  if (k == 0 || filter.matches_nothing || g.levels().empty()) return {};
  const HnswParams& p = g.params();
  // The walk keeps at most ef results, so ef may not be below k: with ef_search 64 and k 100 it
  // becomes 100.
  const std::size_t ef = std::max(ef_override.value_or(p.ef_search), k);
  // A bounded walk stops early once it reaches the bound, so it beats a scan
  // wherever the graph is larger than the size below which every search scans.
  const bool bounded = bound < std::numeric_limits<float>::max();
  if (bounded ? filter.admitted <= p.exhaustive_below : scans_exhaustively(p, store.chunk_count(), filter.admitted, ef)) {
    return scan();
  }
  if (!g.entry()) return {};
  std::uint32_t e = *g.entry();
  std::vector<std::uint32_t> seeds;
  if (e >= g.node_count()) {
    seeds.push_back(e);
  } else {
    const std::size_t top = g.levels()[e];
    // With top 3 this descends layers 3 and 2 and leaves layer 1 to the code below. It does not
    // run for top 0 or 1, and stopping at 2 keeps the unsigned counter from wrapping.
    for (std::size_t l = top; l >= 2; --l) e = greedy(g, l, e, dist);
    // With several entry points layer 1 yields up to entry_points seeds instead of the single
    // nearest node, so layer 0 starts from more than one place.
    if (top >= 1 && p.entry_points >= 2) {
      const std::uint32_t ents[1] = {e};
      for (const Scored& s : search_layer(g, 1, ents, p.entry_points, dist)) seeds.push_back(s.node);
    } else {
      if (top >= 1 && g.layer_count() >= 2) e = greedy(g, 1, e, dist);
      seeds.push_back(e);
    }
  }
  // The max keeps an entry_points of 0 from wrapping to a huge count. Both 0 and 1 ask for no
  // extra seeds, and 4 asks for three.
  for (std::uint32_t s : g.stratified_seeds(std::max<std::size_t>(p.entry_points, 1) - 1)) {
    if (std::find(seeds.begin(), seeds.end(), s) == seeds.end()) seeds.push_back(s);
  }
  std::vector<Scored> w;
  if (filter.matches_everything) {
    w = search_layer(g, 0, seeds, ef, dist, prefetch, bound);
  } else {
    Walk walk = filtered_layer0(g, store, filter, seeds, ef, dist, prefetch, bound);
    // With k 10 and ef 64, a spent budget with 12 results is good enough and is returned, while
    // one with 7 leads to the scan.
    if (walk.exhausted && walk.results.size() < k) return scan();
    w = std::move(walk.results);
  }
  std::vector<VectorHit> out;
  for (std::size_t i = 0; i < w.size() && i < k; ++i) out.push_back({w[i].node, w[i].distance});
  return out;
}

}  // namespace

// Compares the admitted chunks with the square root of chunks * 2m * ef. For 1,000,000 chunks, m
// 16 and ef 100 that is about 56,569, so 50,000 admitted chunks are scanned and 60,000 are left to
// the graph, unless exhaustive_below is higher still. The product is taken in doubles so that it
// cannot overflow an integer.
bool scans_exhaustively(const HnswParams& p, std::size_t chunks, std::uint64_t admitted, std::size_t ef) {
  if (admitted <= p.exhaustive_below) return true;
  const double bound =
      std::sqrt(static_cast<double>(chunks) * (2.0 * static_cast<double>(p.m)) * static_cast<double>(ef));
  return bound > static_cast<double>(admitted);
}

// Spreads c seeds evenly over the node numbers, leaving out node 0: 1000 nodes and c 3 give a step
// of 250 and seeds 250, 500 and 750. With too few nodes for c + 1 strides it returns none, which
// keeps the step from being 0.
std::vector<std::uint32_t> Hnsw::stratified_seeds(std::size_t c) const {
  const std::size_t n = node_count();
  std::vector<std::uint32_t> out;
  if (c == 0 || n == 0 || n < c + 1) return out;
  const std::size_t step = n / (c + 1);
  for (std::size_t i = 1; i <= c; ++i) {
    if (step * i < n) out.push_back(static_cast<std::uint32_t>(step * i));
  }
  return out;
}

// An absent bound becomes the largest float, which graph_search reads as unbounded. The scan is
// not given the bound, so when it serves the query hits beyond the bound can be returned.
std::vector<VectorHit> Hnsw::search(const vectors::VectorSet& vectors, const store::Store& store,
                                    const filter::CompiledFilter& filter, std::span<const float> query, std::size_t k,
                                    std::optional<std::size_t> ef, std::optional<float> bound) const {
  auto dist = [&](std::uint32_t n) { return vectors.distance_to(n, query); };
  return graph_search(
      *this, store, filter, k, ef, dist, [&] { return flat::search_each(vectors, store, filter, query, k); },
      [&](std::uint32_t n) { vectors.prefetch(n); }, bound.value_or(std::numeric_limits<float>::max()));
}

// Distances in the walk and in the fallback scan both come from the quantised set, so the two
// paths rank alike.
std::vector<VectorHit> Hnsw::search_quantized(const quantize::QuantizedSet& quantized, const store::Store& store,
                                              const filter::CompiledFilter& filter, std::span<const float> query,
                                              std::size_t n, std::optional<std::size_t> ef) const {
  auto dist = [&](std::uint32_t node) { return quantized.distance_to(node, query); };
  return graph_search(
      *this, store, filter, n, ef, dist, [&] { return flat::search_quantized(quantized, store, filter, query, n); },
      NoPrefetch{});
}

std::uint32_t greedy_quantized(const std::vector<Layer>& layers, const quantize::QuantizedSet& quantized,
                               std::span<const float> query, std::uint32_t start, std::size_t layer) {
  return greedy(layers, layer, start, [&](std::uint32_t n) { return quantized.distance_to(n, query); });
}

std::vector<Scored> search_layer_quantized(const std::vector<Layer>& layers, const quantize::QuantizedSet& quantized,
                                           std::span<const float> query, std::span<const std::uint32_t> entries,
                                           std::size_t layer, std::size_t ef) {
  return search_layer(layers, layer, entries, ef, [&](std::uint32_t n) { return quantized.distance_to(n, query); });
}

}  // namespace qv::retrieval::hnsw
