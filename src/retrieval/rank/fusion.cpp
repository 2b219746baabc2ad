/*
 * Converts fusion methods to and from their names and computes the adaptive vector weight.
 * method_from_name compares against method_name, so each spelling is written once, but a new
 * method must join both the switch and the list.
 */
#include "retrieval/rank/fusion.h"

#include <cmath>

namespace qv::retrieval::rank {

std::string_view method_name(FusionMethod m) {
  switch (m) {
    case FusionMethod::Rrf: return "rrf";
    case FusionMethod::MinMax: return "minmax";
    case FusionMethod::Convex: return "convex";
    case FusionMethod::Tmm: return "tmm";
  }
  return "minmax";
}

std::optional<FusionMethod> method_from_name(std::string_view name) {
  for (auto m : {FusionMethod::Rrf, FusionMethod::MinMax, FusionMethod::Convex, FusionMethod::Tmm}) {
    if (method_name(m) == name) return m;
  }
  return std::nullopt;
}

float AdaptiveWeights::weight_for(const FusionSignals& s) const {
  // fmin and fmax pass over a NaN bound; with both NaN nothing clamps.
  const float lo = std::fmin(floor, ceiling);
  const float hi = std::fmax(floor, ceiling);
  // With the default gains, an identifier share of 0.5 and coverage 1 alone give 0.35 - 0.05 - 0.1
  // = 0.2.
  const float raw = base + out_of_vocabulary_gain * s.out_of_vocabulary_share - identifier_gain * s.identifier_share +
                    separation_gain * (s.vector_separation - s.lexical_separation) - coverage_gain * s.coverage;
  if (raw < lo) return lo;
  if (raw > hi) return hi;
  return raw;
}

}  // namespace qv::retrieval::rank
