#pragma once
// One vector search result, and the order every vector result list is in.

#include <cmath>
#include <cstdint>

namespace qv::core::vectors {

struct VectorHit {
  std::uint32_t chunk = 0;
  float distance = 0.0f;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// Hit order: distance ascending with every distance that is not a number after
// all numbers, then chunk number ascending. This is a strict weak order (NaN
// distances form one class), so sorts, heaps and selections over it are sound.
inline bool distance_before(float a, float b) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) return !na && nb;
  return a < b;
}

inline bool hit_before(float da, std::uint32_t ca, float db, std::uint32_t cb) {
  if (distance_before(da, db)) return true;
  if (distance_before(db, da)) return false;
  return ca < cb;
}

inline bool hit_before(const VectorHit& a, const VectorHit& b) {
  return hit_before(a.distance, a.chunk, b.distance, b.chunk);
}

struct HitOrder {
  bool operator()(const VectorHit& a, const VectorHit& b) const { return hit_before(a, b); }
};

}  // namespace qv::core::vectors
