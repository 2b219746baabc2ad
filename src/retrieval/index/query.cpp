/*
 * Answers queries by vector distance, by words, or by both fused into one ranking. The hybrid
 * calls meet in search_branches, which gathers hits from the two sides, and fuse_branches, which
 * weighs and merges them; the grouped call then collects the fused chunks by document and cuts out
 * a page. Each side of a hybrid search is asked for at least the configured number of candidates,
 * so fusion can see more than the caller's k.
 */
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "retrieval/flat/search.h"
#include "retrieval/index/index.h"
#include "retrieval/score_order.h"
#include "retrieval/unicode.h"

namespace qv::retrieval::index {

namespace {

// NaN, zero and negatives give 0. The upper test uses >= because the largest size rounds up when
// made a float, and casting a value that large would be undefined.
std::size_t saturating_count(float product) {
  if (!(product > 0)) return 0;
  if (product >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(product);
}

// Tests by dividing instead of multiplying, so the test cannot overflow itself; the check for 0
// guards that division.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// A term shaped like an identifier: a letter, and a digit or one of - _ .
bool identifier_like(std::string_view term) {
  bool letter = false, mark = false;
  // Letter and mark may come in any order: v2 passes, 2024 has no letter. unicode::next moves i
  // past each character.
  for (std::size_t i = 0; i < term.size();) {
    const char32_t c = unicode::next(term, i);
    if ((c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      mark = true;
    } else if (unicode::is_alphabetic(c)) {
      letter = true;
    }
  }
  return letter && mark;
}

}  // namespace

Result<std::vector<vectors::VectorHit>> Index::vector_search(std::span<const float> query,
                                                             const filter::CompiledFilter& filter, std::size_t k,
                                                             std::optional<std::size_t> ef,
                                                             std::optional<float> bound) const {
  QV_TRY_VOID(distance::check_query(query, config_.dims));
  // Without a graph, flat::search answers and ef plays no part.
  if (!graph_) return flat::search(vectors_, store_, filter, query, k);
  if (!quantized_) return graph_->search(vectors_, store_, filter, query, k, ef, bound);
  // Quantized distances are approximate, so more than k candidates are fetched: k 10 with
  // oversample 2.5 gives 25. The outer max keeps at least k when the factor is below 1.
  const std::size_t n = std::max(saturating_count(std::ceil(static_cast<float>(k) * config_.oversample)), k);
  auto candidates = graph_->search_quantized(*quantized_, store_, filter, query, n, ef);
  // Distances from vectors_ replace the quantized ones and can change the order, so the list is
  // sorted again before the cut; cutting first could drop hits that belong in the top k.
  for (auto& h : candidates) h.distance = vectors_.distance_to(h.chunk, query);
  std::sort(candidates.begin(), candidates.end(), vectors::HitOrder{});
  if (candidates.size() > k) candidates.resize(k);
  return candidates;
}

Result<std::vector<vectors::VectorHit>> Index::exhaustive_search(std::span<const float> query,
                                                                 const filter::CompiledFilter& filter,
                                                                 std::size_t k) const {
  QV_TRY_VOID(distance::check_query(query, config_.dims));
  return flat::search(vectors_, store_, filter, query, k);
}

std::vector<bm25::LexicalHit> Index::lexical_search(std::string_view text, const filter::CompiledFilter& filter,
                                                    std::size_t k) const {
  if (!lexical_) return {};
  bm25::LexicalSearchOptions o;
  o.rescore_depth = config_.lexical_rescore_depth;
  o.coverage = config_.lexical_coverage;
  o.proximity = config_.lexical_proximity;
  o.phrase = config_.lexical_phrase;
  o.heading_boost = config_.lexical_heading_boost;
  o.prefix = config_.lexical_prefix;
  o.tier = config_.lexical_tier;
  return lexical_->search(text, store_, filter, tokenizer_, k, o);
}

float Index::lexical_score_ceiling(std::string_view text) const {
  if (!lexical_) return 0;
  return lexical_->score_ceiling(text, tokenizer_, config_.lexical_prefix);
}

// Measures the query text and both hit lists for the adaptive fusion weight. A text with no terms
// returns early, which also keeps the divisions by t away from zero.
rank::FusionSignals Index::signals(std::string_view text, std::span<const vectors::VectorHit> vector_hits,
                                   std::span<const bm25::LexicalHit> lexical_hits) const {
  rank::FusionSignals s;
  const std::vector<std::string> terms = tokenizer_.terms(text);
  if (terms.empty()) return s;
  const float t = static_cast<float>(terms.size());
  std::size_t identifiers = 0, unknown = 0;
  for (const auto& term : terms) {
    identifiers += identifier_like(term) ? 1 : 0;
    // Without a lexical index every term counts as unknown, so the share becomes 1.
    unknown += (!lexical_ || !lexical_->contains_term(term)) ? 1 : 0;
  }
  s.identifier_share = static_cast<float>(identifiers) / t;
  s.out_of_vocabulary_share = static_cast<float>(unknown) / t;
  s.coverage = lexical_hits.empty() ? 0.0f : lexical_hits[0].coverage;
  std::vector<float> scores;
  for (const auto& h : lexical_hits) scores.push_back(h.score);
  s.lexical_separation = rank::separation(scores);
  std::vector<float> sims;
  // Turns distance into similarity within 0 to 1: 0.3 gives 0.7, while 1.5 would give -0.5 and is
  // held at 0.
  for (const auto& h : vector_hits) sims.push_back(std::clamp(1.0f - h.distance, 0.0f, 1.0f));
  s.vector_separation = rank::separation(sims);
  return s;
}

Result<SearchExplanation> Index::search_branches(std::string_view text, std::span<const float> vector,
                                                 const filter::CompiledFilter& filter, std::size_t k,
                                                 std::optional<std::size_t> ef, Branches branches) const {
  const std::size_t cands = std::max(config_.candidates, k);
  std::vector<bm25::LexicalHit> lexical_hits;
  Result<std::vector<vectors::VectorHit>> vector_hits = std::vector<vectors::VectorHit>{};
  tbb::task_group pair;
  if (branches != Branches::VectorOnly && lexical_) {
    pair.run([&] { lexical_hits = lexical_search(text, filter, cands); });
  }
  if (branches != Branches::LexicalOnly) vector_hits = vector_search(vector, filter, cands, ef);
  // The task writes lexical_hits by reference while this thread runs the vector search. The wait
  // must precede the error return, which would otherwise destroy locals the task still uses.
  pair.wait();
  if (!vector_hits) return fail(std::move(vector_hits).error());
  return fuse_branches(text, *vector_hits, std::move(lexical_hits), k);
}

// Like search_branches, but for a caller that already holds the vector hits, so the lexical search
// simply runs on this thread.
Result<SearchExplanation> Index::search_branches_with(std::string_view text, std::vector<vectors::VectorHit> vector_hits,
                                                      const filter::CompiledFilter& filter, std::size_t k,
                                                      Branches branches) const {
  std::vector<bm25::LexicalHit> lexical_hits;
  if (branches != Branches::VectorOnly && lexical_) {
    lexical_hits = lexical_search(text, filter, std::max(config_.candidates, k));
  }
  if (branches == Branches::LexicalOnly) vector_hits.clear();
  return fuse_branches(text, vector_hits, std::move(lexical_hits), k);
}

SearchExplanation Index::fuse_branches(std::string_view text, const std::vector<vectors::VectorHit>& vector_hits,
                                       std::vector<bm25::LexicalHit> lexical_hits, std::size_t k) const {
  std::vector<vectors::VectorHit> kept;
  kept.reserve(vector_hits.size());
  // Hits that fail is_nonzero are dropped before the signals and the fusion, so they affect
  // neither the weight nor the reported count.
  for (const auto& h : vector_hits) {
    if (vectors_.is_nonzero(h.chunk)) kept.push_back(h);
  }
  SearchExplanation out;
  out.lexical_ceiling = lexical_score_ceiling(text);
  out.signals = signals(text, kept, lexical_hits);
  // A copy, so an adaptive weight applies to this query alone. Under RRF the parameter is not a
  // vector weight: it stays as configured, and 0 is reported below.
  rank::Fusion fusion = config_.fusion;
  if (config_.adaptive_fusion && config_.adaptive.any_gain() && !fusion.is_rrf()) {
    fusion.parameter = config_.adaptive.weight_for(out.signals);
  }
  out.hits = rank::fuse(kept, lexical_hits, store_, &vectors_,
                        rank::FuseParams{fusion, k, config_.per_doc_cap, out.lexical_ceiling, config_.mmr_lambda});
  out.vector_hits = kept.size();
  out.lexical_hits = lexical_hits.size();
  out.vector_weight = fusion.is_rrf() ? 0.0f : fusion.parameter;
  return out;
}

Result<std::vector<rank::FusedHit>> Index::hybrid_search(std::string_view text, std::span<const float> vector,
                                                         const filter::CompiledFilter& filter, std::size_t k,
                                                         std::optional<std::size_t> ef) const {
  QV_TRY(SearchExplanation e, search_branches(text, vector, filter, k, ef, Branches::Both));
  return std::move(e.hits);
}

Result<SearchExplanation> Index::hybrid_search_explained(std::string_view text, std::span<const float> vector,
                                                         const filter::CompiledFilter& filter, std::size_t k,
                                                         std::optional<std::size_t> ef) const {
  return search_branches(text, vector, filter, k, ef, Branches::Both);
}

Result<GroupedResult> Index::hybrid_search_grouped(std::string_view text, std::span<const float> vector,
                                                   const filter::CompiledFilter& filter,
                                                   const GroupQuery& query) const {
  // Fusion takes per_doc_cap as a parameter, so enough hits are requested for every document up to
  // the page's end to use its full cap: cap 3, limit 10, offset 20 gives 90. Saturating keeps a
  // huge limit from wrapping to a small request.
  const std::size_t wanted = saturating_mul(config_.per_doc_cap, saturating_add(query.limit, query.offset));
  const std::size_t kk = std::max<std::size_t>(std::max(wanted, config_.candidates), 1);
  QV_TRY(SearchExplanation e, search_branches(text, vector, filter, kk, query.ef, query.branches));
  std::vector<DocumentGroup> groups;
  std::unordered_map<std::uint32_t, std::size_t> group_of;
  for (const auto& h : e.hits) {
    if (h.chunk >= store_.chunk_count()) continue;
    const std::uint32_t doc = store_.chunks[h.chunk].document;
    // The map holds positions rather than pointers, because groups may reallocate as it grows. A
    // new document gets the position that the push_back fills.
    auto [it, inserted] = group_of.try_emplace(doc, groups.size());
    if (inserted) groups.push_back(DocumentGroup{{}, doc, 0, 0});
    groups[it->second].hits.push_back(h);
  }
  const std::size_t per_group = std::max<std::size_t>(query.hits_per_group, 1);
  for (DocumentGroup& g : groups) {
    std::stable_sort(g.hits.begin(), g.hits.end(), rank::fused_before);
    // Siblings are summed before the list is cut, so hits that are not returned still count:
    // scores 0.8, 0.5 and 0.3 with weight 0.1 give 0.88. Each group was created with a hit, so
    // hits[0] exists.
    float siblings = 0;
    for (std::size_t i = 1; i < g.hits.size(); ++i) siblings += g.hits[i].score;
    g.score = g.hits[0].score + (g.hits.size() > 1 ? query.sibling_weight * siblings : 0.0f);
    g.relevance = g.hits[0].relevance;
    if (g.hits.size() > per_group) g.hits.resize(per_group);
  }
  // Groups whose scores rank neither way fall back to the document number, which gives ties a
  // fixed order from page to page.
  std::stable_sort(groups.begin(), groups.end(), [](const DocumentGroup& a, const DocumentGroup& b) {
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return a.document < b.document;
  });
  GroupedResult out;
  for (std::size_t i = query.offset; i < groups.size() && out.groups.size() < query.limit; ++i) {
    out.groups.push_back(std::move(groups[i]));
  }
  // The lexical case comes first because the other labels describe the vector search, which did
  // not run then.
  if (query.branches == Branches::LexicalOnly) {
    out.strategy = "lexical";
  } else if (!graph_) {
    out.strategy = "exhaustive";
  } else {
    const std::size_t ef = query.ef.value_or(config_.hnsw.ef_search);
    out.strategy =
        hnsw::scans_exhaustively(config_.hnsw, store_.chunk_count(), filter.admitted, ef) ? "exhaustive" : "graph";
  }
  out.vector_hits = e.vector_hits;
  out.lexical_hits = e.lexical_hits;
  out.signals = e.signals;
  out.vector_weight = e.vector_weight;
  out.lexical_ceiling = e.lexical_ceiling;
  return out;
}

}  // namespace qv::retrieval::index
