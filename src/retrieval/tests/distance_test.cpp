/*
 * Pins down the distance functions at their edges and checks the dot kernels. Small vectors with
 * known results cover zero, NaN, empty and unequal lengths. The narrow kernel is held to exact
 * equality with a written-out version of its addition order, the wide one only to a close match
 * with a sum in double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "retrieval/distance/distance.h"
#include "retrieval/distance/dot.h"

namespace qv::retrieval {
namespace {

using distance::Metric;

TEST(Distance, MetricsAndNormalisation) {
  std::vector<float> zero{0, 0}, p{3, 4};
  // L2 is the squared distance, with no root taken: 9 + 16 = 25.
  EXPECT_EQ(distance::metric_distance(Metric::L2, zero, p), 25.0f);
  distance::normalize(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0}));
  std::vector<float> unit{0.6f, 0.8f};
  // The zero vector stayed zero under normalize, and its dot product with the other is 0, which
  // gives distance 1.
  EXPECT_EQ(distance::metric_distance(Metric::Cosine, zero, unit), 1.0f);
  distance::normalize(p);
  EXPECT_NEAR(p[0], 0.6f, 1e-7);
  EXPECT_NEAR(p[1], 0.8f, 1e-7);
  std::vector<float> nan{NAN, 1};
  distance::normalize(nan);  // a sum that is not a number leaves it alone
  EXPECT_EQ(nan[1], 1.0f);

  std::vector<float> a{1, 2, 3}, b{1, 2};
  EXPECT_EQ(distance::squared_euclidean(a, b), 0.0f);  // the shorter length only
  // The empty sum is -0.0, which EXPECT_EQ cannot tell from 0.0, hence the sign test.
  EXPECT_TRUE(std::signbit(distance::squared_euclidean({}, {})));

  EXPECT_TRUE(distance::truncate_normalized(a, 0).empty());
  // A width past the end is cut to the vector's own 3, and the result has unit length: 1 + 4 + 9 =
  // 14, so the last component is 3 / sqrt(14).
  auto whole = distance::truncate_normalized(a, 10);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_NEAR(whole[2], 3.0f / std::sqrt(14.0f), 1e-6);
}

TEST(Distance, QueryCheck) {
  struct Case {
    std::vector<float> query;
    std::size_t dims;
    const char* message;  // null: passes
  } cases[] = {
      {{1, NAN, INFINITY}, 3,
       "quorvandel_core: component 1 of this vector is NaN, and a vector's components have to be finite numbers"},
      {{1, 2, -INFINITY}, 3,
       "quorvandel_core: component 2 of this vector is -inf, and a vector's components have to be finite numbers"},
      {{INFINITY, 1}, 3, "quorvandel_core: this index has 3 dimensions, and the vector has 2"},
      {std::vector<float>(767, 0.5f), 768, "quorvandel_core: this index has 768 dimensions, and the vector has 767"},
      {{}, 0, nullptr},
      {{1, 2}, 2, nullptr},
  };
  for (const auto& c : cases) {
    // The length is checked before the components: {INFINITY, 1} against 3 dimensions reports the
    // dimensions. Among several bad components the first is named.
    auto r = distance::check_query(c.query, c.dims);
    if (c.message == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The narrow scheme written out, in the order the kernel adds.
float narrow_by_hand(const std::vector<float>& a, const std::vector<float>& b) {
  std::size_t groups = std::min(a.size() / 4, b.size() / 4);
  float l[4] = {0, 0, 0, 0};
  for (std::size_t g = 0; g < groups; ++g)
    for (int j = 0; j < 4; ++j) l[j] += a[4 * g + j] * b[4 * g + j];
  float s = (l[0] + l[1]) + (l[2] + l[3]);
  std::size_t ra = a.size() % 4, rb = b.size() % 4;
  // Each vector's leftover starts after its own last full group of four, so the tails pair by
  // place in the tail, not by index. Sizes 8 and 5 leave 0 and 1, so nothing pairs.
  for (std::size_t i = 0; i < std::min(ra, rb); ++i) s += a[a.size() - ra + i] * b[b.size() - rb + i];
  return s;
}

TEST(Distance, KernelsAgreeWithTheirSchemes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (std::size_t n : {0u, 3u, 4u, 63u, 64u, 65u, 128u, 200u, 768u}) {
    std::vector<float> a(n), b(n);
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = u(rng);
    EXPECT_EQ(distance::dot_narrow(a, b), narrow_by_hand(a, b)) << n;
    double exact = 0;
    for (std::size_t i = 0; i < n; ++i) exact += double(a[i]) * b[i];
    EXPECT_NEAR(distance::dot_wide(a, b), exact, 1e-4) << n;
    EXPECT_EQ(distance::dot(a, b), distance::kernel_choice() == distance::Kernel::Wide ? distance::dot_wide(a, b)
                                                                                      : distance::dot_narrow(a, b));
  }
  EXPECT_EQ(distance::dot_narrow(std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1}, std::vector<float>{1, 1, 1, 1, 2}),
            4.0f);  // 8 % 4 leaves nothing to pair with b's last
}

}  // namespace
}  // namespace qv::retrieval
