#pragma once
// The nearest centroid of a vector by cosine distance, as ivfflat files and
// trains its vectors, and the nearest rows of a query's probed lists: every
// distance in doubles, ties to the lower list number (to the lower rowid for
// rows). A first pass scores each centroid with the float dot kernel of the
// vector index (sums in float lanes); only the centroids whose float distance
// lies within twice that pass's error bound of the nearest one are scored
// again in doubles, so the answer is always the one the doubles give over
// every centroid. Rows are ranked the same way: only those whose float
// distance lies within twice the bound of the k-th nearest float distance
// are scored in doubles.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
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

// One list of rows as a search reads it: vectors of one width end to end,
// the sum of squares of each (in doubles) and their rowids, one a row.
struct RowList {
  std::span<const float> vectors;
  std::span<const double> squared_norms;
  std::span<const std::int64_t> rowids;
};

// The k rows of the lists nearest to the query, whose width the rows share,
// as (distance, rowid), by distance in doubles and then rowid.
std::vector<std::pair<double, std::int64_t>> nearest_rows(std::span<const RowList> lists, std::span<const float> query,
                                                          std::size_t k);
// The same, every row's distance in doubles (what the first pass must agree with).
std::vector<std::pair<double, std::int64_t>> nearest_rows_in_doubles(std::span<const RowList> lists,
                                                                     std::span<const float> query, std::size_t k);

}  // namespace qv::ivfflat
