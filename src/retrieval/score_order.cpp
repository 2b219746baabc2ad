/*
 * Orders two scores for sorting, treating all NaNs as equal and last.
 */
#include "retrieval/score_order.h"

#include <cmath>

namespace qv::retrieval {

bool score_before(float a, float b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return !na && nb;
  return a > b;
}

}  // namespace qv::retrieval
