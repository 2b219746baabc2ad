// Clustered unit vectors the vector benchmarks share: points scattered
// around 64 random centres, queries drawn the same way, and each query's
// exact top k (ids from 1, by inner product, which on unit vectors orders as
// cosine distance does), with the recall of an answer against them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace qv::bench {

struct ClusteredVectors {
  std::size_t n = 0;
  std::size_t dims = 0;
  std::vector<float> data;                       // n x dims
  std::vector<float> queries;                    // queries x dims
  std::vector<std::vector<std::int64_t>> truth;  // per query its exact top k
};

inline ClusteredVectors clustered_vectors(std::size_t n, std::size_t dims, std::size_t queries, std::size_t k,
                                          unsigned seed) {
  ClusteredVectors out;
  out.n = n;
  out.dims = dims;
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(64, std::vector<float>(dims));
  for (auto& c : centres)
    for (float& x : c) x = g(rng);
  const auto sample = [&](std::vector<float>& into) {
    const auto& c = centres[rng() % centres.size()];
    const std::size_t at = into.size();
    double sum = 0;
    for (std::size_t d = 0; d < dims; ++d) {
      into.push_back(c[d] + 0.3f * g(rng));
      sum += static_cast<double>(into.back()) * into.back();
    }
    const auto inverse = static_cast<float>(1 / std::sqrt(sum));
    for (std::size_t d = 0; d < dims; ++d) into[at + d] *= inverse;
  };
  for (std::size_t i = 0; i < n; ++i) sample(out.data);
  for (std::size_t q = 0; q < queries; ++q) sample(out.queries);
  for (std::size_t q = 0; q < queries; ++q) {
    std::vector<std::pair<double, std::int64_t>> all;
    for (std::size_t i = 0; i < n; ++i) {
      double dot = 0;
      for (std::size_t d = 0; d < dims; ++d) dot += double(out.queries[q * dims + d]) * out.data[i * dims + d];
      all.emplace_back(-dot, static_cast<std::int64_t>(i + 1));
    }
    const std::size_t top = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end());
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < top; ++i) ids.push_back(all[i].second);
    out.truth.push_back(std::move(ids));
  }
  return out;
}

inline double recall(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& truth) {
  std::size_t hit = 0;
  for (std::int64_t id : got) hit += static_cast<std::size_t>(std::count(truth.begin(), truth.end(), id));
  return truth.empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(truth.size());
}

}  // namespace qv::bench
