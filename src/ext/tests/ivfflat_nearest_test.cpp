// The nearest centroid through the float kernel agrees with the one the
// doubles give over every centroid: on random and clustered vectors, on
// centroids a rounding apart (where the float pass cannot tell them apart
// and the doubles decide), on exact ties (the lower list number), on widths
// that differ, on zero, tiny, huge and not-a-number components, and on any
// number of threads.

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace qv::ivfflat
