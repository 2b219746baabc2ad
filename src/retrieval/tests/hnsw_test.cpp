#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <random>
#include <set>

#include "retrieval/flat/search.h"
#include "retrieval/hnsw/graph.h"

namespace qv::retrieval {
namespace {

// Unoptimised sanitizer builds run the large cases at a smaller size.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

using hnsw::Hnsw;
using hnsw::HnswParams;
using vectors::VectorSet;

HnswParams params(std::size_t threads) {
  HnswParams p;
  p.build_threads = threads;
  return p;
}

// n vectors of width w around `clusters` centres.
VectorSet clustered(std::size_t n, std::size_t w, std::size_t clusters, std::uint32_t seed,
                    distance::Metric metric = distance::Metric::Cosine) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(w));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng) * 3;
  VectorSet set(w, metric);
  std::vector<float> v(w);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[rng() % clusters];
    for (std::size_t j = 0; j < w; ++j) v[j] = c[j] + g(rng);
    EXPECT_TRUE(set.push(v));
  }
  return set;
}

void expect_caps(const Hnsw& g) {
  const std::size_t m = g.params().m;
  const std::vector<hnsw::Layer> layers = g.copy_layers();
  for (std::size_t l = 0; l < g.layer_count(); ++l) {
    for (std::size_t i = 0; i < layers[l].size(); ++i) {
      const auto& list = layers[l][i];
      ASSERT_LE(list.size(), l == 0 ? 2 * m : m) << l << " " << i;
      ASSERT_EQ(std::set<std::uint32_t>(list.begin(), list.end()).size(), list.size());
      ASSERT_EQ(std::count(list.begin(), list.end(), static_cast<std::uint32_t>(i)), 0);
    }
  }
}

TEST(HnswBuild, EmptyFirstNodeAndDeterminism) {
  Hnsw empty(params(1));
  empty.build(VectorSet(4, distance::Metric::Cosine));
  EXPECT_EQ(empty.layer_count(), 1u);
  EXPECT_TRUE(empty.levels().empty());
  EXPECT_FALSE(empty.entry());

  VectorSet set = clustered(kSlowBuild ? 600 : 2000, 8, 10, 1);
  HnswParams narrow = params(1);
  narrow.m = 3;  // lists fill up within a few inserts
  Hnsw first(narrow);
  first.insert(set, 0);
  EXPECT_EQ(first.entry(), 0u);
  EXPECT_EQ(first.edge_count(), 0u);
  // Caps, distinct ids and no self-links after every insert.
  for (std::uint32_t i = 1; i < 150; ++i) {
    first.insert(set, i);
    expect_caps(first);
  }

  Hnsw a(params(1)), b(params(1)), c(params(8));
  a.build(set);
  b.build(set);
  c.build(set);
  EXPECT_EQ(a.copy_layers(), b.copy_layers());
  EXPECT_EQ(a.levels(), b.levels());
  EXPECT_EQ(a.entry(), b.entry());
  EXPECT_EQ(c.levels(), a.levels());
  EXPECT_EQ(c.entry(), a.entry());
  expect_caps(a);
  expect_caps(c);
  // Levels follow the geometric law: about 1/16 of the nodes above layer 0.
  const auto above = std::count_if(a.levels().begin(), a.levels().end(), [](std::uint8_t l) { return l > 0; });
  const double share = double(above) / double(set.count());
  EXPECT_GT(share, 0.03);
  EXPECT_LT(share, 0.1);
  // The entry is the lowest id of the highest level.
  const std::uint8_t top = *std::max_element(a.levels().begin(), a.levels().end());
  EXPECT_EQ(*a.entry(), std::find(a.levels().begin(), a.levels().end(), top) - a.levels().begin());
}

// A build on one thread and a run of batch insertions cut full lists back by
// judging only the part of a list a new link changed; the graph must be the
// one that inserting node after node, every full list shrunk whole, makes.
TEST(HnswBuild, OneThreadBuildsAndBatchesMatchNodeByNodeInsertion) {
  struct Case {
    distance::Metric metric;
    std::size_t m;
    bool keep_pruned;
  };
  const Case cases[] = {{distance::Metric::Cosine, 16, true},
                        {distance::Metric::Cosine, 3, true},
                        {distance::Metric::L2, 4, true},
                        {distance::Metric::L2, 6, false},
                        {distance::Metric::Cosine, 5, false}};
  const std::size_t n = kSlowBuild ? 700 : 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " keep_pruned " << c.keep_pruned << " L2 "
                                      << (c.metric == distance::Metric::L2));
    VectorSet set = clustered(n, 24, 12, 7, c.metric);
    HnswParams p = params(1);
    p.m = c.m;
    p.keep_pruned_connections = c.keep_pruned;
    Hnsw built(p), node_by_node(p);
    built.build(set);
    for (std::uint32_t i = 0; i < n; ++i) node_by_node.insert(set, i);
    ASSERT_EQ(built.copy_layers(), node_by_node.copy_layers());
    ASSERT_EQ(built.levels(), node_by_node.levels());
    ASSERT_EQ(built.entry(), node_by_node.entry());

    // Batches into a graph read back from its lists, whose full lists the
    // batch first scores from the vectors: on one thread, and below the
    // pool's batch size.
    const std::size_t half = n / 2;
    Hnsw part(p);
    for (std::uint32_t i = 0; i < half; ++i) part.insert(set, i);
    Hnsw batched = Hnsw::from_stored(p, part.copy_layers(), part.levels(), part.entry());
    Hnsw one_by_one = Hnsw::from_stored(p, part.copy_layers(), part.levels(), part.entry());
    batched.insert_batch(set, static_cast<std::uint32_t>(half), static_cast<std::uint32_t>(n - 200));
    batched.insert_batch(set, static_cast<std::uint32_t>(n - 200), static_cast<std::uint32_t>(n));
    for (std::size_t i = half; i < n; ++i) one_by_one.insert(set, static_cast<std::uint32_t>(i));
    ASSERT_EQ(batched.copy_layers(), one_by_one.copy_layers());
    ASSERT_EQ(batched.levels(), one_by_one.levels());
    ASSERT_EQ(batched.entry(), one_by_one.entry());
    expect_caps(batched);
  }
}

TEST(HnswBuild, NeighbourSelection) {
  auto set = VectorSet::from_raw({0, 1, 1.1f, 2}, 1, distance::Metric::L2);
  ASSERT_TRUE(set);
  std::vector<hnsw::Scored> cands{{1, 1}, {1.21f, 2}, {4, 3}};  // squared distances to node 0
  EXPECT_EQ(hnsw::select_neighbours(*set, cands, 2, false), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(hnsw::select_neighbours(*set, cands, 2, true), (std::vector<std::uint32_t>{1, 2}));
  // A candidate as far from a selected neighbour as from the new node is rejected.
  auto tie = VectorSet::from_raw({0, 1, 2}, 1, distance::Metric::L2);
  std::vector<hnsw::Scored> t{{1, 1}, {4, 2}};  // node 2 lies 1 from node 1 and 4 from node 0
  std::vector<hnsw::Scored> t2{{1, 1}, {1, 2}};  // pretend both lie 1 from the new node
  EXPECT_EQ(hnsw::select_neighbours(*tie, t, 2, false), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(hnsw::select_neighbours(*tie, t2, 2, false), (std::vector<std::uint32_t>{1}));
}

// The flat lists hold what separate lists would under the same changes,
// lists past the cell's room (a stored or applied list) among them.
TEST(HnswBuild, FlatListsHoldWhatSeparateListsWould) {
  constexpr std::uint32_t kSeed = 41;
  std::printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  constexpr std::size_t kCap = 4;
  hnsw::FlatLists flat(kCap);
  hnsw::Layer model;
  for (int step = 0; step < 4000; ++step) {
    const std::size_t node = rng() % 24;
    switch (rng() % 8) {
      case 0: {
        const std::size_t nodes = rng() % 24;
        flat.resize(nodes);
        model.resize(nodes);
        break;
      }
      case 1:
      case 2: {
        std::vector<std::uint32_t> ids(rng() % (2 * kCap + 2));
        for (auto& id : ids) id = rng() % 1000;
        flat.assign(node, ids);
        if (model.size() <= node) model.resize(node + 1);
        model[node] = ids;
        break;
      }
      case 3: {
        // A list assigned from its own cell.
        if (node >= flat.size()) break;
        const std::vector<std::uint32_t> before(flat[node].begin(), flat[node].end());
        flat.assign(node, flat[node].subspan(0, flat[node].size() / 2));
        model[node].assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(before.size() / 2));
        break;
      }
      default: {
        const auto id = static_cast<std::uint32_t>(rng() % 1000);
        flat.push_back(node, id);
        if (model.size() <= node) model.resize(node + 1);
        model[node].push_back(id);
        break;
      }
    }
    ASSERT_EQ(flat.size(), model.size()) << step;
    std::uint64_t edges = 0;
    for (std::size_t i = 0; i < model.size(); ++i) {
      const auto got = flat[i];
      ASSERT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), model[i]) << "step " << step << " node " << i;
      edges += model[i].size();
    }
    ASSERT_EQ(flat.edge_count(), edges) << step;
  }
}

TEST(HnswBuild, BatchesRecordingAndAppliedLists) {
  VectorSet set = clustered(1000, 8, 5, 2);
  // 255 nodes: one insert after the other, exactly as single inserts.
  Hnsw serial(params(4)), batched(params(4));
  for (std::uint32_t i = 0; i < 300; ++i) serial.insert(set, i);
  for (std::uint32_t i = 0; i < 45; ++i) batched.insert(set, i);
  batched.start_recording();
  batched.insert_batch(set, 45, 300);
  EXPECT_EQ(batched.copy_layers(), serial.copy_layers());
  auto touched = batched.drain_recording();
  ASSERT_FALSE(touched.empty());
  EXPECT_TRUE(std::is_sorted(touched.begin(), touched.end(), [](const auto& x, const auto& y) {
    return std::pair(x.layer, x.node) < std::pair(y.layer, y.node);
  }));
  for (const auto& t : touched) EXPECT_EQ(t.neighbours, batched.copy_layers()[t.layer][t.node]);
  EXPECT_TRUE(batched.drain_recording().empty());
  EXPECT_TRUE(batched.is_recording());
  // 256 nodes on a pool: the same levels, caps kept, every changed list recorded.
  for (std::uint32_t i = 300; i < 556; ++i) serial.insert(set, i);
  batched.insert_batch(set, 300, 556);
  EXPECT_EQ(batched.levels(), serial.levels());
  EXPECT_EQ(batched.entry(), serial.entry());
  expect_caps(batched);
  auto after = batched.drain_recording();
  std::set<std::uint32_t> recorded_layer0;
  for (const auto& t : after)
    if (t.layer == 0) recorded_layer0.insert(t.node);
  for (std::uint32_t i = 300; i < 556; ++i) EXPECT_TRUE(recorded_layer0.count(i)) << i;

  Hnsw applied(params(1));
  applied.push_node_top(0);
  applied.push_node_top(2);
  applied.apply_touched(3, 1, {0});
  EXPECT_EQ(applied.layer_count(), 4u);
  for (const auto& layer : applied.copy_layers()) EXPECT_EQ(layer.size(), 2u);
  EXPECT_EQ(applied.copy_layers()[3][1], (std::vector<std::uint32_t>{0}));
  applied.set_ef_search(0);
  EXPECT_EQ(applied.params().ef_search, 1u);
  applied.set_entry_points(0);
  EXPECT_EQ(applied.params().entry_points, 1u);
}

double recall(const std::vector<vectors::VectorHit>& got, const std::vector<vectors::VectorHit>& exact) {
  std::set<std::uint32_t> want;
  for (const auto& h : exact) want.insert(h.chunk);
  std::size_t hit = 0;
  for (const auto& h : got) hit += want.count(h.chunk);
  return exact.empty() ? 1.0 : double(hit) / double(exact.size());
}

TEST(HnswSearch, RecallOnClusteredVectorsWithAndWithoutAFilter) {
  const std::size_t n = kSlowBuild ? 4000 : 10000;
  VectorSet set = clustered(n, 16, 40, 3);
  store::Store store;
  std::vector<store::NewChunk> chunks(n);
  for (std::size_t i = 0; i < n; ++i) {
    chunks[i].labels = {i % 4 ? "kept" : "left"};
    chunks[i].external_id = std::to_string(i);
  }
  ASSERT_TRUE(store.add_chunks(std::move(chunks)));
  Hnsw g(params(1));
  g.build(set);
  auto all = filter::CompiledFilter::compile({}, store);
  filter::Filter kept;
  kept.labels = std::vector<std::string>{"kept"};
  auto part = filter::CompiledFilter::compile(kept, store);
  ASSERT_TRUE(all.matches_everything);
  // ef 10 is narrow enough that only a sound graph finds most of the nearest.
  struct Pinned {
    std::size_t ef;
    double floor;
  };
  for (Pinned pin : {Pinned{10, 0.88}, Pinned{64, 0.95}}) {
    ASSERT_FALSE(hnsw::scans_exhaustively(g.params(), n, all.admitted, pin.ef));
    ASSERT_FALSE(hnsw::scans_exhaustively(g.params(), n, part.admitted, pin.ef));
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0, 0.15f);
    double total_all = 0, total_half = 0;
    const int queries = kSlowBuild ? 30 : 100;
    for (int q = 0; q < queries; ++q) {
      std::vector<float> query = set.copy_of(rng() % n);
      for (auto& x : query) x += noise(rng);
      const auto exact_all = flat::search_each(set, store, all, query, 10);
      const auto exact_half = flat::search_each(set, store, part, query, 10);
      const auto got_all = g.search(set, store, all, query, 10, pin.ef);
      const auto got_half = g.search(set, store, part, query, 10, pin.ef);
      for (const auto& h : got_half) ASSERT_NE(h.chunk % 4, 0u);
      total_all += recall(got_all, exact_all);
      total_half += recall(got_half, exact_half);
    }
    std::printf("recall@10 at ef %zu: unfiltered %.3f, three quarters admitted %.3f\n", pin.ef, total_all / queries,
                total_half / queries);
    EXPECT_GE(total_all / queries, pin.floor);
    EXPECT_GE(total_half / queries, pin.floor);
  }
}

// A walk given a bound expands its seeds and, once it has reached a node
// within the bound, stops when every candidate left is past it; the hits
// within the bound are found, also where the way to them passes farther
// nodes first (query 500, entered at node 0), and a walk that reaches no
// node within it goes on as an unbounded one.
TEST(HnswSearch, ABoundedWalkStopsPastItsBound) {
  // A path 0 - 1 - ... - 9999 (L2 over one value) entered at node 0.
  const std::size_t n = 10000;
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = float(i);
  auto set = VectorSet::from_raw(values, 1, distance::Metric::L2);
  store::Store store;
  std::vector<store::NewChunk> chunks(n);
  for (std::size_t i = 0; i < n; ++i) chunks[i].external_id = std::to_string(i);
  ASSERT_TRUE(store.add_chunks(std::move(chunks)));
  hnsw::Layer path(n);
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    path[i].push_back(i + 1);
    path[i + 1].push_back(i);
  }
  const Hnsw g = Hnsw::from_stored(params(1), {path}, std::vector<std::uint8_t>(n, 0), 0);
  const filter::CompiledFilter all = filter::CompiledFilter::compile({}, store);
  filter::CompiledFilter filtered = all;
  filtered.matches_everything = false;  // the walk that passes through excluded nodes
  struct Case {
    float query;
    std::size_t within;  // exact hits inside the bound
    std::size_t at_most;  // hits a bounded walk returns
  };
  for (const filter::CompiledFilter* f : std::initializer_list<const filter::CompiledFilter*>{&all, &filtered}) {
    for (const Case c : {Case{0, 3, 4}, Case{500, 3, 10}, Case{0, 0, 10}, Case{5000, 0, 10}}) {
      const std::vector<float> query{c.query};
      const auto exact = flat::search_each(*set, store, *f, query, 10);
      const auto unbounded = g.search(*set, store, *f, query, 10, std::nullopt);
      if (c.query == 0) {
        EXPECT_EQ(unbounded, exact);
      }
      // At the last hit inside it, or below every distance.
      const float bound = c.within ? exact[c.within - 1].distance : -1.0f;
      const auto bounded = g.search(*set, store, *f, query, 10, std::nullopt, bound);
      EXPECT_LE(bounded.size(), c.at_most) << c.query;
      std::size_t inside = 0;
      for (const auto& h : bounded) inside += h.distance <= bound ? 1 : 0;
      if (c.within) {
        ASSERT_GE(bounded.size(), c.within);
        EXPECT_EQ(std::vector(bounded.begin(), bounded.begin() + static_cast<std::ptrdiff_t>(c.within)),
                  std::vector(exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(c.within)))
            << c.query;
      }
      EXPECT_EQ(inside, c.within) << c.query;
      if (!c.within) {
        EXPECT_EQ(bounded, unbounded) << c.query;
      }
      EXPECT_EQ(g.search(*set, store, *f, query, 10, std::nullopt, std::numeric_limits<float>::max()), unbounded);
    }
  }
  // On clustered vectors, a bound at the 10th exact distance loses few of the ten.
  const std::size_t m = kSlowBuild ? 3000 : 8000;
  VectorSet clusters = clustered(m, 16, 30, 5);
  store::Store s2;
  std::vector<store::NewChunk> c2(m);
  for (std::size_t i = 0; i < m; ++i) c2[i].external_id = std::to_string(i);
  ASSERT_TRUE(s2.add_chunks(std::move(c2)));
  Hnsw built(params(1));
  built.build(clusters);
  const auto every = filter::CompiledFilter::compile({}, s2);
  std::mt19937 rng(4);
  double bounded_recall = 0;
  const int queries = 40;
  for (int q = 0; q < queries; ++q) {
    const std::vector<float> query = clusters.copy_of(rng() % m);
    const auto exact = flat::search_each(clusters, s2, every, query, 10);
    bounded_recall += recall(built.search(clusters, s2, every, query, 10, 64, exact.back().distance), exact);
  }
  EXPECT_GE(bounded_recall / queries, 0.95);
}

TEST(HnswSearch, SeedsBudgetAndFallbacks) {
  // A path 0 - 1 - ... - 9999 on layer 0: a walk from node 0 towards an
  // admitted half that starts at 5000 spends its 4,096 expansions first.
  const std::size_t n = 10000;
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = float(i);
  auto set = VectorSet::from_raw(values, 1, distance::Metric::L2);
  store::Store store;
  std::vector<store::NewChunk> chunks(n);
  for (std::size_t i = 0; i < n; ++i) {
    chunks[i].labels = {i < 5000 ? "near" : "far"};
    chunks[i].external_id = std::to_string(i);
  }
  ASSERT_TRUE(store.add_chunks(std::move(chunks)));
  hnsw::Layer path(n);
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    path[i].push_back(i + 1);
    path[i + 1].push_back(i);
  }
  Hnsw g = Hnsw::from_stored(params(1), {path}, std::vector<std::uint8_t>(n, 0), 0);
  filter::Filter far_only;
  far_only.labels = std::vector<std::string>{"far"};
  auto far = filter::CompiledFilter::compile(far_only, store);
  ASSERT_FALSE(hnsw::scans_exhaustively(g.params(), n, far.admitted, 64));
  const std::vector<float> query{0.0f};
  auto exact = flat::search_each(*set, store, far, query, 5);
  EXPECT_EQ(g.search(*set, store, far, query, 5, std::nullopt), exact);
  EXPECT_EQ(exact.front().chunk, 5000u);
  // A walk whose candidates run out returns what it found without falling back.
  Hnsw cut = Hnsw::from_stored(params(1), {hnsw::Layer(n)}, std::vector<std::uint8_t>(n, 0), 0);
  auto everyone = filter::CompiledFilter::compile({}, store);
  everyone.matches_everything = false;
  auto lonely = cut.search(*set, store, everyone, query, 5, std::nullopt);
  EXPECT_EQ(lonely, (std::vector<vectors::VectorHit>{{0, 0.0f}}));
  // At most 1,000 admitted: always the exact scan.
  auto few = filter::CompiledFilter::compile({}, store);
  few.admitted = 1000;
  EXPECT_EQ(cut.search(*set, store, few, query, 3, std::nullopt).size(), 3u);
  EXPECT_TRUE(cut.search(*set, store, everyone, query, 0, std::nullopt).empty());

  Hnsw ten = Hnsw::from_stored(params(1), {hnsw::Layer(10)}, std::vector<std::uint8_t>(10, 0), 0);
  EXPECT_EQ(ten.stratified_seeds(3), (std::vector<std::uint32_t>{2, 4, 6}));
  EXPECT_TRUE(ten.stratified_seeds(0).empty());
  Hnsw five = Hnsw::from_stored(params(1), {hnsw::Layer(5)}, std::vector<std::uint8_t>(5, 0), 0);
  EXPECT_TRUE(five.stratified_seeds(5).empty());
}

}  // namespace
}  // namespace qv::retrieval
