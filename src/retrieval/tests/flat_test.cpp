/*
 * Holds the flat vector search to a plain reference: naive measures each admitted chunk, sorts all
 * the hits and cuts them to k. The same corpus is searched as a set in memory and as one kept
 * mostly in a file, on one and on eight threads, and the results must be exactly equal. The
 * collector TopK is also tested alone, with ties and NaN distances pushed in chosen orders.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "retrieval/flat/search.h"
#include "retrieval/flat/top_k.h"
#include "retrieval/le_floats.h"
#include "vfs/os.h"
#include "vfs/testing/test_support.h"

namespace qv::retrieval {
namespace {

using vectors::VectorHit;
using vectors::VectorSet;

TEST(TopK, KeepsTheNearestInHitOrder) {
  flat::TopK one(1);
  one.push(7, 0.5f);
  one.push(9, 0.2f);
  // A tie goes to the lower chunk number even when it arrives later.
  one.push(3, 0.2f);
  EXPECT_EQ(std::move(one).finish(), (std::vector<VectorHit>{{3, 0.2f}}));

  // NaN distances come after every number, then by chunk number.
  flat::TopK nan(3);
  for (auto [c, d] : std::vector<std::pair<std::uint32_t, float>>{{1, NAN}, {0, NAN}, {5, 0.9f}, {4, 0.1f}}) {
    nan.push(c, d);
  }
  auto r = std::move(nan).finish();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].chunk, 4u);
  EXPECT_EQ(r[1].chunk, 5u);
  EXPECT_EQ(r[2].chunk, 0u);
  EXPECT_TRUE(std::isnan(r[2].distance));

  // Merging collectors gives what one collector of everything gives.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  flat::TopK all(5), left(5), right(5);
  for (std::uint32_t i = 0; i < 200; ++i) {
    // Steps of 0.05 leave 21 possible values for 188 numbers, so ties are certain, and chunk
    // numbers have to break them the same way in one collector and in two.
    float d = i % 17 == 0 ? NAN : std::round(u(rng) * 20) / 20;  // many ties
    all.push(i, d);
    (i % 3 == 0 ? left : right).push(i, d);
  }
  EXPECT_EQ(std::move(left).merged(std::move(right)).finish(), std::move(all).finish());

  // A hit equal to the threshold is kept; one above it is not.
  flat::TopK t(1);
  // Equal hits must pass the threshold because a lower chunk number may still come: chunk 0 at 0.5
  // arrives last and replaces chunk 1.
  t.push(1, 0.5f);
  t.push(2, 0.5f);  // prunes: threshold 0.5
  t.push(3, 0.6f);
  EXPECT_EQ(t.size(), 1u);
  t.push(0, 0.5f);
  EXPECT_EQ(std::move(t).finish(), (std::vector<VectorHit>{{0, 0.5f}}));
}

struct Corpus {
  store::Store store;
  std::vector<float> values;
};

// n chunks over three sources, every fifth document deleted, vectors of width 8.
Corpus corpus(std::size_t n, std::mt19937& rng) {
  Corpus c;
  std::normal_distribution<float> g;
  std::vector<store::NewChunk> list(n);
  // Chunk i is a document of its own, and its vector is the eight values from i * 8 on.
  for (std::size_t i = 0; i < n; ++i) {
    list[i].source = "s" + std::to_string(i % 3);
    list[i].external_id = std::to_string(i);
    list[i].deleted = i % 5 == 0;
    list[i].labels = {i % 2 ? "odd" : "even"};
  }
  EXPECT_TRUE(c.store.add_chunks(std::move(list)));
  c.values.resize(n * 8);
  for (auto& x : c.values) x = std::round(g(rng) * 4) / 4;  // coarse: ties between distances
  return c;
}

std::vector<VectorHit> naive(const VectorSet& v, const store::Store& s, const filter::CompiledFilter& f,
                             std::span<const float> q, std::size_t k) {
  std::vector<VectorHit> all;
  for (std::uint32_t i = 0; i < s.chunk_count(); ++i) {
    if (f.passes(i, s)) all.push_back({i, v.distance_to(i, q)});
  }
  std::sort(all.begin(), all.end(), vectors::HitOrder{});
  if (all.size() > k) all.resize(k);
  return all;
}

filter::Filter random_filter(std::mt19937& rng) {
  filter::Filter f;
  switch (rng() % 4) {
    case 0: break;
    // s1 is named twice: a search that walked the chunks once per name would return them twice.
    case 1: f.sources = std::vector<std::string>{"s1", "s2", "s1"}; break;
    case 2: f.labels = std::vector<std::string>{"odd"}; break;
    case 3: f.include_deleted = true; break;
  }
  return f;
}

TEST(FlatSearch, EqualsSortingEverythingOnOneAndEightWorkers) {
  vfs_test::TempDir dir;
  OsVfs vfs;
  std::mt19937 rng(11);
  for (std::size_t n : {4096u, 4097u, 9000u}) {
    Corpus c = corpus(n, rng);
    // A resident set, and a file-backed one holding all but 500 vectors with the rest appended.
    auto resident = VectorSet::from_raw(c.values, 8, distance::Metric::L2);
    ASSERT_TRUE(resident);
    const std::size_t stored = n - 500;
    // Each vector takes 8 * 4 = 32 bytes. The data starts at byte 21, not a multiple of four, so
    // the floats in the file are not aligned.
    ByteVec bytes(21 + stored * 32);
    le::floats_to_bytes(c.values.data(), bytes.data() + 21, stored * 8);
    auto file = vfs.open(dir.file("v" + std::to_string(n)), vfs_test::options(FileKind::Transient));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_all_at(0, bytes));
    auto backed = VectorSet::file_backed(std::shared_ptr<VfsFile>(std::move(*file)), 21, stored, 8,
                                         distance::Metric::L2);
    ASSERT_TRUE(backed);
    // Vectors are numbered by arrival, so appending in index order keeps vector i with chunk i.
    for (std::size_t i = stored; i < n; ++i) ASSERT_TRUE(backed->push({c.values.data() + i * 8, 8}));
    for (int round = 0; round < 6; ++round) {
      auto compiled = filter::CompiledFilter::compile(random_filter(rng), c.store);
      std::vector<float> q(8);
      for (auto& x : q) x = std::round(std::normal_distribution<float>()(rng) * 4) / 4;
      const std::size_t k = round % 2 ? 10 : 1;
      // Computed from the resident set alone; the backed set has to give the same distances on
      // both sides of the join between stored and appended vectors.
      auto expected = naive(*resident, c.store, compiled, q, k);
      for (int workers : {1, 8}) {
        tbb::task_arena arena(workers);
        arena.execute([&] {
          EXPECT_EQ(flat::search(*resident, c.store, compiled, q, k), expected) << n << " " << workers;
          EXPECT_EQ(flat::search(*backed, c.store, compiled, q, k), expected) << n << " " << workers;
          EXPECT_EQ(flat::search_each(*backed, c.store, compiled, q, k), expected) << n << " " << workers;
        });
      }
    }
    // A filter that admits nothing and, below it, a k of 0 both give an empty result.
    auto nothing = filter::CompiledFilter::compile(filter::Filter::of_source("none"), c.store);
    EXPECT_TRUE(flat::search(*backed, c.store, nothing, std::vector<float>(8), 5).empty());
    EXPECT_TRUE(flat::search(*backed, c.store, filter::CompiledFilter::compile({}, c.store), std::vector<float>(8), 0)
                    .empty());
  }
}

TEST(FlatSearch, ChunksWithoutVectorsScoreAsZeroAndQuantisedScansTheSameCandidates) {
  store::Store s;
  ASSERT_TRUE(s.add_chunks(std::vector<store::NewChunk>(3)));
  // One vector for three chunks. Chunks 1 and 2 count as zero vectors, whose cosine distance is 1
  // - 0 = 1, and the tie between them goes by chunk number.
  auto v = VectorSet::from_raw({1, 0}, 2, distance::Metric::Cosine);
  auto all = filter::CompiledFilter::compile({}, s);
  auto hits = flat::search(*v, s, all, std::vector<float>{1, 0}, 3);
  EXPECT_EQ(hits, (std::vector<VectorHit>{{0, 0.0f}, {1, 1.0f}, {2, 1.0f}}));
  auto q = quantize::QuantizedSet::from_vectors(*v);
  auto qhits = flat::search_quantized(q, s, all, std::vector<float>{1, 0}, 3);
  ASSERT_EQ(qhits.size(), 3u);
  EXPECT_EQ(qhits[0].chunk, 0u);
  // Quantised codes are approximate, so the distance is only expected near 0, while the number of
  // hits and the nearest chunk must match exactly.
  EXPECT_NEAR(qhits[0].distance, 0.0f, 1e-6);
}

}  // namespace
}  // namespace qv::retrieval
