#include "ext/vtab/ivfflat_nearest.h"

#include <algorithm>
#include <cstdint>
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

constexpr double kUnit = 0x1p-24;  // the float rounding unit

// The float dot product of m terms is within gamma_m = m u / (1 - m u) of the
// exact one relative to the sum of |c_k v_k|, which the product of the
// lengths bounds; the doubles are far closer. So each float distance is
// within this of the doubles' distance.
double float_error(double m) { return m * kUnit / (1.0 - m * kUnit) + 1e-12; }

// A row's distance in doubles, as a search ranks it.
double row_distance(std::span<const float> row, double squared_norm, std::span<const float> query,
                    double query_length) {
  double dot = 0;
  for (std::size_t i = 0; i < query.size(); ++i) dot += static_cast<double>(query[i]) * row[i];
  const double norms = query_length * std::sqrt(squared_norm);
  return norms == 0 ? 1.0 : 1.0 - dot / norms;
}

using Ranked = std::vector<std::pair<double, std::int64_t>>;

// The first k of the pairs in order (distance, then rowid).
Ranked first_k(Ranked kept, std::size_t k) {
  const std::size_t wanted = std::min(k, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(wanted), kept.end());
  kept.resize(wanted);
  return kept;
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
  if (!moderate(length) || m * kUnit >= 0.5) return nearest_centroid_in_doubles(centroids, lengths, v);
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    if (centroids[i].size() != v.size() || !moderate(lengths[i])) return nearest_centroid_in_doubles(centroids, lengths, v);
  }
  // The doubles' nearest (and every centroid tied with it) lies within twice
  // the float error of the float nearest.
  const double error = float_error(m);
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

Ranked nearest_rows_in_doubles(std::span<const RowList> lists, std::span<const float> query, std::size_t k) {
  const double query_length = length_of(query);
  const std::size_t dims = query.size();
  Ranked kept;
  for (const RowList& list : lists) {
    for (std::size_t r = 0; r < list.rowids.size(); ++r) {
      kept.emplace_back(row_distance(list.vectors.subspan(r * dims, dims), list.squared_norms[r], query, query_length),
                        list.rowids[r]);
    }
  }
  return first_k(std::move(kept), k);
}

Ranked nearest_rows(std::span<const RowList> lists, std::span<const float> query, std::size_t k) {
  const double query_length = length_of(query);
  const std::size_t dims = query.size();
  if (!moderate(query_length) || static_cast<double>(dims) * kUnit >= 0.5) {
    return nearest_rows_in_doubles(lists, query, k);
  }
  const double error = float_error(static_cast<double>(dims));
  // Each row's float distance, or its doubles' distance where the float
  // pass cannot bound its error (then `exact`).
  struct Scored {
    double distance;
    std::int64_t rowid;
    const float* vector;
    double squared_norm;
    bool exact;
  };
  thread_local std::vector<Scored> scored;
  scored.clear();
  for (const RowList& list : lists) {
    for (std::size_t r = 0; r < list.rowids.size(); ++r) {
      const std::span<const float> row = list.vectors.subspan(r * dims, dims);
      const double squared_norm = list.squared_norms[r];
      const double row_length = std::sqrt(squared_norm);
      double d = 0;
      bool exact = !moderate(row_length);
      if (!exact) {
        d = 1.0 - static_cast<double>(retrieval::distance::dot(row, query)) / (query_length * row_length);
        exact = !std::isfinite(d);
      }
      if (exact) {
        d = row_distance(row, squared_norm, query, query_length);
        // A distance that is not a number has no place in the order.
        if (std::isnan(d)) return nearest_rows_in_doubles(lists, query, k);
      }
      scored.push_back({d, list.rowids[r], row.data(), squared_norm, exact});
    }
  }
  if (scored.empty() || k == 0) return {};
  // The doubles' k nearest lie within twice the error of the k-th nearest
  // float distance: k rows lie within the error of it, so the k-th nearest
  // doubles' distance is no farther than it plus the error.
  double kth = 0;
  if (k >= scored.size()) {
    for (const Scored& s : scored) kth = std::max(kth, s.distance);
  } else {
    thread_local std::vector<double> distances;
    distances.clear();
    for (const Scored& s : scored) distances.push_back(s.distance);
    std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(k - 1), distances.end());
    kth = distances[k - 1];
  }
  const double reach = kth + 2 * error;
  Ranked kept;
  for (const Scored& s : scored) {
    if (s.distance > reach) continue;
    const std::span<const float> row(s.vector, dims);
    const double d = s.exact ? s.distance : row_distance(row, s.squared_norm, query, query_length);
    if (std::isnan(d)) return nearest_rows_in_doubles(lists, query, k);
    kept.emplace_back(d, s.rowid);
  }
  return first_k(std::move(kept), k);
}

}  // namespace qv::ivfflat
