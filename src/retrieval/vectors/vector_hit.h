#pragma once
// One vector search result, and the order every vector result list is in.

#include <cmath>
#include <cstdint>

namespace qv::retrieval::vectors {

struct VectorHit {
  std::uint32_t chunk = 0;
  float distance = 0.0f;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// Hit order: distance ascending with every distance that is not a number after
// all numbers, then chunk number ascending. This is a strict weak order (NaN
// distances form one class), so sorts, heaps and selections over it are sound.
inline bool distance_before(float a, float b) {
  if (a < b) return true;  // two numbers in order
  return std::isnan(b) && !std::isnan(a);
}

inline bool hit_before(float da, std::uint32_t ca, float db, std::uint32_t cb) {
  // Two numbers decide by one comparison or two; only equal distances and
  // NaN ask further.
  if (da < db) return true;
  if (db < da) return false;
  const bool na = std::isnan(da);
  const bool nb = std::isnan(db);
  if (na != nb) return nb;  // the number first
  return ca < cb;
}

inline bool hit_before(const VectorHit& a, const VectorHit& b) {
  return hit_before(a.distance, a.chunk, b.distance, b.chunk);
}

struct HitOrder {
  bool operator()(const VectorHit& a, const VectorHit& b) const { return hit_before(a, b); }
};

}  // namespace qv::retrieval::vectors
