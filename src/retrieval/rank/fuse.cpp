/*
 * Merges a vector list and a lexical list into one ranking of at most k chunks. fuse fills two
 * tables keyed by chunk: a relevance from absolute similarities, and a score with its origin from
 * the chosen method. The score alone drives the order, while the relevance is only carried along
 * to the result. A last pass applies the per-document cap, either walking down the sorted list or
 * picking greedily for diversity.
 */
#include "retrieval/rank/fuse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace qv::retrieval::rank {

namespace {

constexpr float kEps = 1.1920929e-7f;
constexpr float kLargest = std::numeric_limits<float>::max();

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

struct Entry {
  float score;
  Origin origin;
};

}  // namespace

bool fused_before(const FusedHit& a, const FusedHit& b) {
  if (score_before(a.score, b.score)) return true;
  if (score_before(b.score, a.score)) return false;
  return a.chunk < b.chunk;
}

// Maps the lowest value to 0 and the highest to 1: 2, 3, 6 becomes 0, 0.25, 1. NaN values do not
// move the bounds.
std::vector<float> normalize_min_max(std::span<const float> values) {
  if (values.empty()) return {};
  float lo = kLargest, hi = -kLargest;
  for (float v : values) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  std::vector<float> out(values.size());
  // One value, equal values or nothing but NaN (lo then stays above hi) all end here, before a
  // division by a spread near zero.
  if (hi - lo <= kEps) {
    std::fill(out.begin(), out.end(), 1.0f);
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = (values[i] - lo) / (hi - lo);
  return out;
}

// Divides by the largest value, so 2, 3, 6 becomes about 0.33, 0.5, 1 and the lowest hit keeps a
// share. Negative values become 0, and so does the whole list when its maximum is infinite or not
// above kEps.
std::vector<float> scale_by_max(std::span<const float> values) {
  if (values.empty()) return {};
  float hi = -kLargest;
  for (float v : values) {
    if (!std::isnan(v)) hi = std::max(hi, v);
  }
  std::vector<float> out(values.size(), 0.0f);
  if (std::isfinite(hi) && hi > kEps) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = clamp01(values[i] / hi);
  }
  return out;
}

// For 4, 2, 1 the rest has mean 1.5 and the result is (4 - 1.5) / 4 = 0.625. The negated test on
// top also turns away NaN.
float separation(std::span<const float> scores) {
  if (scores.size() < 2) return 0;
  const float top = scores[0];
  if (!(top > kEps) || std::isinf(top)) return 0;
  float sum = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) sum += scores[i];
  const float mean = sum / static_cast<float>(scores.size() - 1);
  return clamp01((top - mean) / top);
}

std::vector<FusedHit> fuse(std::span<const vectors::VectorHit> vh, std::span<const bm25::LexicalHit> lh,
                           const store::Store& store, const vectors::VectorSet* vectors, const FuseParams& p) {
  const Fusion f = p.fusion;
  const float w = f.parameter;
  // For rrf the parameter is a rank constant and no weight, so relevance counts both lists by
  // half.
  const float wr = f.is_rrf() ? 0.5f : w;
  const bool have_ceiling = p.lexical_ceiling > kEps;
  std::unordered_map<std::uint32_t, float> relevance(vh.size() + lh.size());
  for (const auto& h : vh) relevance[h.chunk] += clamp01(1.0f - h.distance) * wr;
  // With wr 0.35, distance 0.2 and a lexical score at half the ceiling, relevance is 0.8 * 0.35 +
  // 0.5 * 0.65 = 0.605.
  for (const auto& h : lh) relevance[h.chunk] += have_ceiling ? clamp01(h.score / p.lexical_ceiling) * (1.0f - wr) : 0.0f;

  std::unordered_map<std::uint32_t, Entry> method(vh.size() + lh.size());
  // An entry already present is taken as a vector hit, so the vector list must be entered first
  // and the lexical list must not repeat a chunk.
  auto add_lexical = [&](std::uint32_t chunk, float c) {
    auto [it, inserted] = method.try_emplace(chunk, Entry{c, Origin::Lexical});
    if (!inserted) {
      it->second.score += c;
      it->second.origin = Origin::Both;
    }
  };
  switch (f.method) {
    case FusionMethod::Rrf:
      // i counts from 0, hence the added 1: with parameter 60 the first hit gets 1/61, and a chunk
      // first in both lists 2/61.
      for (std::size_t i = 0; i < vh.size(); ++i) method[vh[i].chunk] = {1.0f / (static_cast<float>(i) + w + 1.0f), Origin::Vector};
      for (std::size_t i = 0; i < lh.size(); ++i) add_lexical(lh[i].chunk, 1.0f / (static_cast<float>(i) + w + 1.0f));
      break;
    case FusionMethod::MinMax:
    case FusionMethod::Convex: {
      std::vector<float> sims(vh.size()), scores(lh.size());
      for (std::size_t i = 0; i < vh.size(); ++i) sims[i] = 1.0f - vh[i].distance;
      for (std::size_t i = 0; i < lh.size(); ++i) scores[i] = lh[i].score;
      const bool minmax = f.method == FusionMethod::MinMax;
      const auto nv = minmax ? normalize_min_max(sims) : scale_by_max(sims);
      const auto nl = minmax ? normalize_min_max(scores) : scale_by_max(scores);
      for (std::size_t i = 0; i < vh.size(); ++i) method[vh[i].chunk] = {nv[i] * w, Origin::Vector};
      for (std::size_t i = 0; i < lh.size(); ++i) add_lexical(lh[i].chunk, nl[i] * (1.0f - w));
      break;
    }
    // Scales by fixed bounds instead of the lists' own extremes, so a chunk's score does not
    // depend on which others were found. Without a ceiling, lexical hits add 0 but still enter the
    // ranking.
    case FusionMethod::Tmm:
      for (const auto& h : vh) method[h.chunk] = {clamp01(1.0f - h.distance) * w, Origin::Vector};
      for (const auto& h : lh) {
        add_lexical(h.chunk, have_ceiling ? clamp01(h.score / p.lexical_ceiling) * (1.0f - w) : 0.0f);
      }
      break;
  }

  std::vector<FusedHit> sorted;
  sorted.reserve(method.size());
  for (const auto& [chunk, e] : method) {
    auto r = relevance.find(chunk);
    sorted.push_back({chunk, e.score, r == relevance.end() ? 0.0f : r->second, e.origin});
  }
  // The table iterates in no fixed order. Each chunk occurs once and ties fall back to the chunk
  // number, so the result does not depend on that order.
  std::stable_sort(sorted.begin(), sorted.end(), fused_before);

  std::vector<FusedHit> out;
  std::unordered_map<std::uint32_t, std::size_t> per_doc;
  auto document_of = [&](const FusedHit& h) { return store.chunks[h.chunk].document; };
  if (vectors != nullptr && p.mmr_lambda < 1.0f) {
    const float lambda = std::max(p.mmr_lambda, 0.0f);
    std::vector<bool> selected(sorted.size(), false);
    std::vector<float> similarity(sorted.size(), 0.0f);
    std::vector<float> scratch;
    while (out.size() < p.k) {
      std::size_t best = sorted.size();
      float best_value = 0;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (selected[i] || sorted[i].chunk >= store.chunk_count()) continue;
        auto it = per_doc.find(document_of(sorted[i]));
        if (it != per_doc.end() && it->second >= p.per_doc_cap) continue;
        if (p.per_doc_cap == 0) continue;
        // similarity[i] is the highest similarity to a hit chosen so far, 0 in the first round.
        // With lambda 0.7, score 0.8 and similarity 0.5 the value is 0.56 - 0.15 = 0.41.
        const float value = lambda * sorted[i].score - (1.0f - lambda) * similarity[i];
        // Values can be negative, so the first eligible hit is taken whatever its value; on a tie
        // the earlier one stays.
        if (best == sorted.size() || value > best_value) {
          best = i;
          best_value = value;
        }
      }
      if (best == sorted.size()) break;
      selected[best] = true;
      ++per_doc[document_of(sorted[best])];
      out.push_back(sorted[best]);
      const auto chosen = vectors->view(sorted[best].chunk, scratch);
      const std::vector<float> chosen_copy(chosen.begin(), chosen.end());
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (selected[i]) continue;
        const float s = clamp01(1.0f - vectors->distance_to(sorted[i].chunk, chosen_copy));
        similarity[i] = std::isnan(similarity[i]) ? s : std::max(similarity[i], s);
      }
    }
    return out;
  }
  for (const FusedHit& h : sorted) {
    if (out.size() >= p.k) break;
    // Must come before document_of, which indexes store.chunks unchecked.
    if (h.chunk >= store.chunk_count()) continue;
    std::size_t& count = per_doc[document_of(h)];
    if (count >= p.per_doc_cap) continue;
    ++count;
    out.push_back(h);
  }
  return out;
}

}  // namespace qv::retrieval::rank
