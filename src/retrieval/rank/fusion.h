#pragma once
// How a hybrid query fuses its vector and lexical lists, and the
// coefficients of the adaptive vector weight.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::retrieval::rank {

enum class FusionMethod : std::uint8_t { Rrf = 0, MinMax = 1, Convex = 2, Tmm = 3 };

// "rrf", "minmax", "convex" or "tmm".
std::string_view method_name(FusionMethod m);
std::optional<FusionMethod> method_from_name(std::string_view name);

// One method with its parameter: k for rrf, the vector list's weight otherwise.
struct Fusion {
  FusionMethod method = FusionMethod::MinMax;
  float parameter = 0.35f;

  static Fusion rrf(float k) { return {FusionMethod::Rrf, k}; }
  static Fusion minmax(float w) { return {FusionMethod::MinMax, w}; }
  static Fusion convex(float w) { return {FusionMethod::Convex, w}; }
  static Fusion tmm(float w) { return {FusionMethod::Tmm, w}; }
  bool is_rrf() const { return method == FusionMethod::Rrf; }
  friend bool operator==(const Fusion&, const Fusion&) = default;
};

// The five measures of a query that drive the adaptive weight.
struct FusionSignals {
  float identifier_share = 0;
  float out_of_vocabulary_share = 0;
  float coverage = 0;
  float lexical_separation = 0;
  float vector_separation = 0;
  friend bool operator==(const FusionSignals&, const FusionSignals&) = default;
};

struct AdaptiveWeights {
  float base = 0.35f;
  float out_of_vocabulary_gain = 0.1f;
  float identifier_gain = 0.1f;
  float separation_gain = 0.1f;
  float coverage_gain = 0.1f;
  float floor = 0.05f;
  float ceiling = 0.95f;

  // base + the gains times the signals, clamped to [min, max] of floor and ceiling.
  float weight_for(const FusionSignals& s) const;
  bool any_gain() const {
    return out_of_vocabulary_gain != 0 || identifier_gain != 0 || separation_gain != 0 || coverage_gain != 0;
  }
  friend bool operator==(const AdaptiveWeights&, const AdaptiveWeights&) = default;
};

}  // namespace qv::retrieval::rank
