#pragma once
// Rank fusion: one ranking from a vector list and a lexical list, by
// reciprocal rank, min-max, convex or theoretical-bound normalisation, under a
// per-document cap or by diversity re-ranking, with a relevance per hit that
// does not depend on the list lengths.

#include <cstdint>
#include <span>
#include <vector>

#include "retrieval/bm25/bm25_index.h"
#include "retrieval/rank/fusion.h"
#include "retrieval/score_order.h"
#include "retrieval/store/store.h"
#include "retrieval/vectors/vector_hit.h"
#include "retrieval/vectors/vector_set.h"

namespace qv::retrieval::rank {

enum class Origin : std::uint8_t { Vector = 0, Lexical = 1, Both = 2 };

struct FusedHit {
  std::uint32_t chunk = 0;
  float score = 0;
  float relevance = 0;
  Origin origin = Origin::Vector;
  friend bool operator==(const FusedHit&, const FusedHit&) = default;
};

struct FuseParams {
  Fusion fusion;
  std::size_t k = 1;
  std::size_t per_doc_cap = 2;
  float lexical_ceiling = 0;
  float mmr_lambda = 1;
};

// score_before (retrieval/score_order.h), then chunk number ascending.
bool fused_before(const FusedHit& a, const FusedHit& b);

std::vector<FusedHit> fuse(std::span<const vectors::VectorHit> vector_hits,
                           std::span<const bm25::LexicalHit> lexical_hits, const store::Store& store,
                           const vectors::VectorSet* vectors, const FuseParams& params);

// How far the top score of a list (best first) stands above the mean of the rest, in [0, 1].
float separation(std::span<const float> scores);
std::vector<float> normalize_min_max(std::span<const float> values);
std::vector<float> scale_by_max(std::span<const float> values);

}  // namespace qv::retrieval::rank
