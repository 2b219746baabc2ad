#pragma once
// An 8-bit copy of a vector set: per vector one scale and width codes in
// -127..127, vector i standing for scales[i] * codes of i. Searches find
// candidates with it cheaply and re-score them with the full vectors.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "retrieval/vectors/vector_set.h"

namespace qv::retrieval::quantize {

class QuantizedSet {
 public:
  explicit QuantizedSet(std::size_t width) : width_(width) {}

  // A fresh copy of the whole set.
  static QuantizedSet from_vectors(const vectors::VectorSet& set);
  // Grows the copy to the set's count and (re)encodes vectors start..count-1.
  void encode_from(const vectors::VectorSet& set, std::size_t start);
  // 1 - scales[i] * sum(codes[i][j] * query[j]) over j < min(width, len
  // query), in f32; a vector without codes or scale scores 1. The cosine form
  // whatever the metric: candidates are re-scored exactly.
  float distance_to(std::size_t i, std::span<const float> query) const;

  std::size_t width() const { return width_; }
  std::size_t count() const { return scales_.size(); }
  std::span<const std::int8_t> codes() const { return codes_; }
  std::span<const float> scales() const { return scales_; }
  // One byte per code and four per scale.
  std::uint64_t bytes() const { return codes_.size() + 4 * scales_.size(); }

 private:
  std::vector<std::int8_t> codes_;
  std::vector<float> scales_;
  std::size_t width_;
};

}  // namespace qv::retrieval::quantize
