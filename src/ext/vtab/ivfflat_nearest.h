#pragma once
// The nearest centroid of a vector by cosine distance, as ivfflat files and
// trains its vectors: every distance in doubles, ties to the lower list
// number. A first pass scores each centroid with the float dot kernel of the
// vector index (sums in float lanes); only the centroids whose float distance
// lies within twice that pass's error bound of the nearest one are scored
// again in doubles, so the answer is always the one the doubles give over
// every centroid.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qv::ivfflat {

// The square root of the sum of squares, in doubles.
double length_of(std::span<const float> v);
std::vector<double> lengths_of(const std::vector<std::vector<float>>& centroids);

// The nearest centroid's list number (none without centroids); `lengths`
// are the centroids' lengths.
std::optional<std::size_t> nearest_centroid(const std::vector<std::vector<float>>& centroids,
                                            const std::vector<double>& lengths, std::span<const float> v);
// The same, every distance in doubles (what the first pass must agree with).
std::optional<std::size_t> nearest_centroid_in_doubles(const std::vector<std::vector<float>>& centroids,
                                                       const std::vector<double>& lengths, std::span<const float> v);

// The nearest centroid of each vector (0 without centroids), worked out on
// up to `threads` threads.
std::vector<std::size_t> nearest_centroids(const std::vector<std::vector<float>>& centroids,
                                           const std::vector<double>& lengths,
                                           std::span<const std::vector<float>* const> vectors, std::size_t threads);

}  // namespace qv::ivfflat
