#pragma once
// The stored form of an index configuration: compact JSON with the HNSW
// settings flattened into top-level keys, the fusion method and the metric as
// text, and the fusion and adaptive weights as nested objects. Readers take
// the object form (keys in any order, unknown keys skipped, duplicates and
// missing members refused) or an array of the values in member order.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "retrieval/index/config.h"

namespace qv::retrieval::persist {

struct SavedFusion {
  std::string method;
  float vector_weight = 0;
  float rrf_k = 0;

  static SavedFusion from(const rank::Fusion& f);
};

struct SavedAdaptive {
  float base = 0, out_of_vocabulary_gain = 0, identifier_gain = 0, separation_gain = 0, coverage_gain = 0, floor = 0,
        ceiling = 0;
};

struct SavedConfig {
  std::uint64_t dims = 0;
  bool quantized = false;
  float oversample = 0;
  std::uint64_t candidates = 0;
  std::uint64_t per_doc_cap = 0;
  bool lexical_prefix = false;
  std::uint64_t hnsw_m = 0;
  std::uint64_t hnsw_ef_construction = 0;
  std::uint64_t hnsw_ef_search = 0;
  std::uint64_t hnsw_seed = 0;
  std::uint64_t hnsw_exhaustive_below = 0;
  std::uint64_t hnsw_entry_points = 0;
  bool hnsw_keep_pruned_connections = false;
  std::uint64_t hnsw_build_threads = 0;
  SavedFusion fusion;
  float lexical_coverage = 0;
  float lexical_proximity = 0;
  bool lexical_tier = false;
  float lexical_phrase = 0;
  std::uint64_t lexical_rescore_depth = 0;
  float lexical_heading_boost = 0;
  bool adaptive_fusion = false;
  SavedAdaptive adaptive;
  float mmr_lambda = 0;
  bool resident_vectors = false;
  std::string metric;

  static SavedConfig from(const index::IndexConfig& c);
  Result<index::IndexConfig> to_config() const;
  // The compact JSON text (numbers as the shortest text that reads back to
  // the same 32-bit float; numbers that are not finite as null).
  std::string to_json() const;
  static Result<SavedConfig> deserialize(std::string_view json);
};

}  // namespace qv::retrieval::persist
