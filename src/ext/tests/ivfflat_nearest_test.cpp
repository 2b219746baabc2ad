// The nearest centroid through the float kernel agrees with the one the
// doubles give over every centroid: on random and clustered vectors, on
// centroids a rounding apart (where the float pass cannot tell them apart
// and the doubles decide), on exact ties (the lower list number), on widths
// that differ, on zero, tiny, huge and not-a-number components, and on any
// number of threads. The nearest rows of a query through the float kernel
// are those, in the order, that the doubles give over every row.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ext/vtab/ivfflat_nearest.h"

namespace qv::ivfflat {
namespace {

using Vectors = std::vector<std::vector<float>>;

std::vector<float> random_vector(std::mt19937& rng, std::size_t dims, float scale = 1.0f) {
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> v(dims);
  for (float& x : v) x = g(rng);
  return v;
}

void expect_agreement(const Vectors& centroids, const std::vector<float>& v, const char* what) {
  const std::vector<double> lengths = lengths_of(centroids);
  EXPECT_EQ(nearest_centroid(centroids, lengths, v), nearest_centroid_in_doubles(centroids, lengths, v)) << what;
}

TEST(IvfFlatNearest, TheFloatPassAgreesWithTheDoubles) {
  std::mt19937 rng(17);
  for (const std::size_t dims : {1u, 3u, 8u, 63u, 64u, 65u, 128u, 384u}) {
    Vectors centroids;
    for (int i = 0; i < 50; ++i) centroids.push_back(random_vector(rng, dims));
    for (int q = 0; q < 200; ++q) expect_agreement(centroids, random_vector(rng, dims), "random");
    // Queries close to a centroid, and centroids a rounding apart: the float
    // distances of a pair tie or cross where the doubles' do not.
    for (int q = 0; q < 200; ++q) {
      std::vector<float> v = centroids[rng() % centroids.size()];
      for (float& x : v) x += std::normal_distribution<float>(0.0f, 1e-3f)(rng);
      expect_agreement(centroids, v, "near a centroid");
    }
    Vectors twins = centroids;
    for (std::size_t i = 0; i < centroids.size(); ++i) {
      std::vector<float> twin = centroids[i];
      twin[rng() % dims] = std::nextafter(twin[rng() % dims], 10.0f);
      twins.push_back(twin);
    }
    for (int q = 0; q < 200; ++q) {
      std::vector<float> v = twins[rng() % twins.size()];
      for (float& x : v) x *= 1.0f + std::uniform_real_distribution<float>(-1e-6f, 1e-6f)(rng);
      expect_agreement(twins, v, "twins");
    }
  }
}

TEST(IvfFlatNearest, TiesWidthsAndUnusualComponents) {
  const std::vector<double> none;
  EXPECT_EQ(nearest_centroid({}, none, std::vector<float>{1, 2}), std::nullopt);
  // Exact ties go to the lower list number: equal centroids, and a zero
  // vector (at distance 1 from everything).
  const Vectors same{{1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 2, 0}};
  EXPECT_EQ(nearest_centroid(same, lengths_of(same), std::vector<float>{0, 3, 0}), 1u);
  EXPECT_EQ(nearest_centroid(same, lengths_of(same), std::vector<float>{0, 0, 0}), 0u);
  const Vectors with_zero{{0, 0, 0}, {1, 1, 1}};
  EXPECT_EQ(nearest_centroid(with_zero, lengths_of(with_zero), std::vector<float>{-1, -1, -1}), 0u);
  std::mt19937 rng(5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Vectors cases[] = {
      {{1, 2, 3}, {1, 2}, {3, 2, 1, 0}},                    // widths that differ
      {{1e-30f, 2e-30f, 1e-30f}, {1e-30f, 1e-30f, 3e-30f}},  // tiny
      {{1e30f, 2e30f, 1e30f}, {1e30f, 1e30f, 3e30f}},        // huge
      {{1, nan, 3}, {1, 2, 3}, {3, 2, 1}},                   // not a number
      {{1, 2, 3}, {inf, 2, 3}, {3, 2, 1}},
  };
  for (const Vectors& centroids : cases) {
    for (const std::vector<float>& v : {std::vector<float>{1, 2, 3}, std::vector<float>{3e-30f, 1e-30f, 2e-30f},
                                        std::vector<float>{1e30f, 3e30f, 2e30f}, std::vector<float>{nan, 1, 1},
                                        std::vector<float>{0, 0, 0}, std::vector<float>{1, 1}}) {
      expect_agreement(centroids, v, "unusual");
    }
  }
}

TEST(IvfFlatNearest, EveryThreadCountGivesTheSameLists) {
  std::mt19937 rng(9);
  Vectors centroids;
  for (int i = 0; i < 40; ++i) centroids.push_back(random_vector(rng, 32));
  Vectors rows;
  for (int i = 0; i < 3000; ++i) rows.push_back(random_vector(rng, 32));
  std::vector<const std::vector<float>*> pointers;
  for (const auto& r : rows) pointers.push_back(&r);
  const std::vector<double> lengths = lengths_of(centroids);
  std::vector<std::size_t> expected;
  for (const auto& r : rows) expected.push_back(*nearest_centroid_in_doubles(centroids, lengths, r));
  for (const std::size_t threads : {1u, 2u, 3u, 7u, 64u}) {
    EXPECT_EQ(nearest_centroids(centroids, lengths, pointers, threads), expected) << threads;
  }
  EXPECT_EQ(nearest_centroids({}, {}, pointers, 4), std::vector<std::size_t>(rows.size(), 0));
  EXPECT_TRUE(nearest_centroids(centroids, lengths, {}, 4).empty());
}

// Lists of rows as ivfflat holds them: vectors end to end, their sums of
// squares and rowids.
struct Lists {
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<double>> norms;
  std::vector<std::vector<std::int64_t>> rowids;

  void add(std::size_t list, const std::vector<float>& v, std::int64_t rowid) {
    if (vectors.size() <= list) {
      vectors.resize(list + 1);
      norms.resize(list + 1);
      rowids.resize(list + 1);
    }
    vectors[list].insert(vectors[list].end(), v.begin(), v.end());
    double sum = 0;
    for (const float x : v) sum += static_cast<double>(x) * x;
    norms[list].push_back(sum);
    rowids[list].push_back(rowid);
  }
  std::vector<RowList> read() const {
    std::vector<RowList> out;
    for (std::size_t i = 0; i < vectors.size(); ++i) out.push_back({vectors[i], norms[i], rowids[i]});
    return out;
  }
};

void expect_same_rows(const Lists& lists, const std::vector<float>& query, std::size_t k, const char* what) {
  const std::vector<RowList> read = lists.read();
  EXPECT_EQ(nearest_rows(read, query, k), nearest_rows_in_doubles(read, query, k)) << what << " k=" << k;
}

TEST(IvfFlatNearest, TheNearestRowsAreTheDoublesOnes) {
  std::mt19937 rng(23);
  for (const std::size_t dims : {3u, 64u, 128u, 200u}) {
    Lists lists;
    std::vector<std::vector<float>> rows;
    std::int64_t rowid = 1;
    for (int i = 0; i < 600; ++i) {
      rows.push_back(random_vector(rng, dims));
      lists.add(rng() % 4, rows.back(), rowid++);
    }
    // Copies of rows (equal distances, ranked by rowid) and rows a rounding
    // apart from others, where the float distances tie or cross.
    for (int i = 0; i < 100; ++i) {
      std::vector<float> v = rows[rng() % rows.size()];
      if (i % 2) v[rng() % dims] = std::nextafter(v[rng() % dims], 10.0f);
      lists.add(rng() % 4, v, rowid++);
    }
    for (const std::size_t k : {1u, 10u, 50u, 5000u}) {
      for (int q = 0; q < 50; ++q) {
        std::vector<float> query = rows[rng() % rows.size()];
        for (float& x : query) x += std::normal_distribution<float>(0.0f, q % 2 ? 1e-4f : 0.3f)(rng);
        expect_same_rows(lists, query, k, "random");
      }
    }
  }
}

TEST(IvfFlatNearest, RowsWithUnusualComponents) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Lists lists;
  const std::vector<std::vector<float>> rows{{1, 2, 3},        {0, 0, 0},        {1e-30f, 2e-30f, 1e-30f},
                                             {1e30f, 2e30f, 1e30f}, {3, 2, 1},   {1, 2, 3},
                                             {-1, -2, -3}};
  for (std::size_t i = 0; i < rows.size(); ++i) lists.add(i % 3, rows[i], static_cast<std::int64_t>(10 - i));
  const std::vector<std::vector<float>> queries{{1, 2, 3}, {0, 0, 0}, {3e-30f, 1e-30f, 2e-30f}, {1e30f, 3e30f, 2e30f}};
  for (const std::vector<float>& query : queries) {
    for (const std::size_t k : {1u, 3u, 20u}) expect_same_rows(lists, query, k, "unusual");
  }
  // A zero vector is at distance 1 from everything; equal rows come by rowid.
  const auto zero = nearest_rows(lists.read(), std::vector<float>{0, 0, 0}, 2);
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[0].first, 1.0);
  EXPECT_LT(zero[0].second, zero[1].second);
  Lists with_nan;
  with_nan.add(0, {1, nan, 3}, 1);
  with_nan.add(0, {1, 2, 3}, 2);
  with_nan.add(0, {inf, 2, 3}, 3);
  EXPECT_EQ(nearest_rows(with_nan.read(), std::vector<float>{1, 2, 3}, 1).size(), 1u);
  EXPECT_TRUE(nearest_rows(std::vector<RowList>{}, std::vector<float>{1, 2, 3}, 5).empty());
}

}  // namespace
}  // namespace qv::ivfflat
