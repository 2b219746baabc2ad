#include "ext/vtab/ivfflat_nearest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "retrieval/distance/dot.h"

namespace qv::ivfflat {
namespace {

// Lengths between which the float pass can neither overflow (every partial
// sum stays below the product of the two lengths) nor lose more than a
// negligible share of it to underflow.
bool moderate(double length) { return length >= 1e-10 && length <= 1e15; }

// The distance of the doubles over one centroid of the same width as v.
double distance_in_doubles(std::span<const float> c, double c_length, std::span<const float> v, double v_length) {
  double dot = 0;
  for (std::size_t k = 0; k < c.size(); ++k) dot += static_cast<double>(c[k]) * v[k];
  const double norms = c_length * v_length;
  return norms == 0 ? 1.0 : 1.0 - dot / norms;
}

}  // namespace

double length_of(std::span<const float> v) {
  double sum = 0;
  for (const float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

std::vector<double> lengths_of(const std::vector<std::vector<float>>& centroids) {
  std::vector<double> out;
  out.reserve(centroids.size());
  for (const auto& c : centroids) out.push_back(length_of(c));
  return out;
}

std::optional<std::size_t> nearest_centroid_in_doubles(const std::vector<std::vector<float>>& centroids,
                                                       const std::vector<double>& lengths, std::span<const float> v) {
  std::optional<std::size_t> best;
  double best_distance = 0;
  const double length = length_of(v);
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    const std::span<const float> c = centroids[i];
    // Over the shorter length, as cosine_distance reads them.
    const std::size_t m = std::min(c.size(), v.size());
    const double c_length = m == c.size() ? lengths[i] : length_of(c.first(m));
    const double v_length = m == v.size() ? length : length_of(v.first(m));
    const double d = distance_in_doubles(c.first(m), c_length, v.first(m), v_length);
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::optional<std::size_t> nearest_centroid(const std::vector<std::vector<float>>& centroids,
                                            const std::vector<double>& lengths, std::span<const float> v) {
  if (centroids.empty()) return std::nullopt;
  const double length = length_of(v);
  const double m = static_cast<double>(v.size());
  constexpr double kUnit = 0x1p-24;  // the float rounding unit
  if (!moderate(length) || m * kUnit >= 0.5) return nearest_centroid_in_doubles(centroids, lengths, v);
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    if (centroids[i].size() != v.size() || !moderate(lengths[i])) return nearest_centroid_in_doubles(centroids, lengths, v);
  }
  // The float dot product of m terms is within gamma_m = m u / (1 - m u) of
  // the exact one relative to the sum of |c_k v_k|, which the product of the
  // lengths bounds; the doubles are far closer. Each float distance is thus
  // within `error` of the doubles' distance, and the doubles' nearest (and
  // every centroid tied with it) within twice that of the float nearest.
  const double error = m * kUnit / (1.0 - m * kUnit) + 1e-12;
  thread_local std::vector<double> approximate;
  approximate.resize(centroids.size());
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    const float dot = retrieval::distance::dot(centroids[i], v);
    approximate[i] = 1.0 - static_cast<double>(dot) / (lengths[i] * length);
    if (!std::isfinite(approximate[i])) return nearest_centroid_in_doubles(centroids, lengths, v);
    lowest = std::min(lowest, approximate[i]);
  }
  std::optional<std::size_t> best;
  double best_distance = 0;
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    if (approximate[i] > lowest + 2 * error) continue;
    const double d = distance_in_doubles(centroids[i], lengths[i], v, length);
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::vector<std::size_t> nearest_centroids(const std::vector<std::vector<float>>& centroids,
                                           const std::vector<double>& lengths,
                                           std::span<const std::vector<float>* const> vectors, std::size_t threads) {
  std::vector<std::size_t> out(vectors.size(), 0);
  const auto work = [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) out[r] = nearest_centroid(centroids, lengths, *vectors[r]).value_or(0);
  };
  // A thread for at least 256 vectors: fewer are not worth starting one.
  const std::size_t workers = std::clamp<std::size_t>(std::min(threads, vectors.size() / 256), 1, 256);
  if (workers == 1) {
    work(0, vectors.size());
    return out;
  }
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  const std::size_t share = (vectors.size() + workers - 1) / workers;
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(vectors.size(), w * share);
    const std::size_t end = std::min(vectors.size(), begin + share);
    pool.emplace_back(work, begin, end);
  }
  work(0, std::min(vectors.size(), share));
  for (std::thread& t : pool) t.join();
  return out;
}

}  // namespace qv::ivfflat
