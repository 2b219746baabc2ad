#pragma once
// Every setting of one retrieval index. Plain data: nothing is checked when
// it is made; values out of range are handled where they are used.

#include <cstddef>

#include "retrieval/distance/distance.h"
#include "retrieval/hnsw/params.h"
#include "retrieval/rank/fusion.h"

namespace qv::retrieval::index {

struct IndexConfig {
  std::size_t dims = 768;
  bool quantized = false;
  float oversample = 3.0f;
  std::size_t candidates = 50;
  std::size_t per_doc_cap = 2;
  bool lexical_prefix = false;
  hnsw::HnswParams hnsw;
  rank::Fusion fusion = rank::Fusion::minmax(0.35f);
  float lexical_coverage = 3.0f;
  float lexical_proximity = 1.0f;
  bool lexical_tier = false;
  float lexical_phrase = 0.75f;
  std::size_t lexical_rescore_depth = 6;
  float lexical_heading_boost = 0.0f;
  bool adaptive_fusion = true;
  rank::AdaptiveWeights adaptive;
  float mmr_lambda = 1.0f;
  bool resident_vectors = false;
  distance::Metric metric = distance::Metric::Cosine;

  static IndexConfig defaults() { return IndexConfig{}; }
  friend bool operator==(const IndexConfig&, const IndexConfig&) = default;
};

}  // namespace qv::retrieval::index
