#pragma once
// The distance arithmetic of the retrieval index: the two metrics, vector
// normalisation and the check of a query vector.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "retrieval/distance/dot.h"

namespace qv::retrieval::distance {

enum class Metric : std::uint8_t { Cosine = 0, L2 = 1 };

// "Cosine" or "L2", as messages name them.
std::string_view display_name(Metric m);
// "cosine" or "l2", as the stored configuration writes them.
std::string_view stored_name(Metric m);

// Sum of (a - b)^2 over the shorter length, component by component from -0.0.
float squared_euclidean(std::span<const float> a, std::span<const float> b);
// L2: the squared Euclidean distance; Cosine: 1 - dot(a, b).
inline float metric_distance(Metric metric, std::span<const float> a, std::span<const float> b) {
  if (metric == Metric::L2) return squared_euclidean(a, b);
  return 1.0f - dot(a, b);
}
// Scales v in place to unit length; a vector whose squared length is not
// positive (all zeros, or not a number) stays as it is.
void normalize(std::span<float> v);
// The first min(len v, width) components of v, normalised.
std::vector<float> truncate_normalized(std::span<const float> v, std::size_t width);
// Refuses a query of another width than dims, then one with a component that
// is infinite or not a number.
Result<void> check_query(std::span<const float> query, std::size_t dims);

}  // namespace qv::retrieval::distance
