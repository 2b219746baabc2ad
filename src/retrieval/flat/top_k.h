#pragma once
// A bounded collector of the k nearest hits: it keeps at most 2k entries,
// prunes to the k nearest when full, and then refuses anything farther than
// the k-th. Collectors of disjoint scans merge into the same final k.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "retrieval/vectors/vector_hit.h"

namespace qv::retrieval::flat {

class TopK {
 public:
  // `at_most`: how many hits can be pushed at all; the reservation never
  // exceeds it (nor 2k).
  explicit TopK(std::size_t k, std::size_t at_most = std::numeric_limits<std::size_t>::max());

  void push(std::uint32_t chunk, float distance);
  TopK&& pushed(std::uint32_t chunk, float distance) && {
    push(chunk, distance);
    return std::move(*this);
  }
  TopK&& merged(TopK other) &&;
  // The items in hit order, cut to the first k.
  std::vector<vectors::VectorHit> finish() &&;

  std::size_t k() const { return k_; }
  std::size_t size() const { return items_.size(); }

 private:
  void prune();

  std::vector<vectors::VectorHit> items_;
  std::size_t k_;
  std::size_t limit_;  // 2k, saturating
  float threshold_ = std::numeric_limits<float>::infinity();
  bool has_threshold_ = false;
};

}  // namespace qv::retrieval::flat
