/*
 * Compares float vectors under the two metrics, scales them to unit length and screens queries
 * before they are scored. Normalising uses the same dot as scoring, so for vectors of unit length
 * the Cosine distance 1 - dot runs from about 0 for equal directions to about 2 for opposite ones.
 */
#include "retrieval/distance/distance.h"

#include <cmath>
#include <string>

#include "retrieval/distance/dot.h"
#include "retrieval/error.h"

namespace qv::retrieval::distance {

std::string_view display_name(Metric m) { return m == Metric::L2 ? "L2" : "Cosine"; }

std::string_view stored_name(Metric m) { return m == Metric::L2 ? "l2" : "cosine"; }

float squared_euclidean(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Each term is a square and so never -0.0, which leaves -0.0 as the result only when a or b is
  // empty.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

void normalize(std::span<float> v) {
  const float s = dot(v, v);
  // Written as a negation because a NaN fails every ordered comparison, so testing s <= 0 would
  // let it through.
  if (!(s > 0.0f) || v.empty()) return;
  const float inv = 1.0f / std::sqrt(s);
  for (float& x : v) x *= inv;
}

std::vector<float> truncate_normalized(std::span<const float> v, std::size_t width) {
  // The min keeps the end iterator inside v: 3 components with width 8 give 3.
  std::vector<float> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), width)));
  normalize(out);
  return out;
}

namespace {
std::string non_finite_text(float x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}
}  // namespace

Result<void> check_query(std::span<const float> query, std::size_t dims) {
  if (query.size() != dims) {
    return fail(error("quorvandel_core: this index has " + std::to_string(dims) + " dimensions, and the vector has " +
                      std::to_string(query.size())));
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      return fail(error("quorvandel_core: component " + std::to_string(i) + " of this vector is " +
                        non_finite_text(query[i]) + ", and a vector's components have to be finite numbers"));
    }
  }
  return {};
}

}  // namespace qv::retrieval::distance
