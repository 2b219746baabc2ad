/*
 * Ranks chunks for a text query with BM25, then refines the best candidates by how closely and in
 * what order the query terms occur. Each query term, with its prefix expansions if asked for, is
 * first scored per chunk in one table and then added to a second table that sums over the whole
 * query. The sums are scaled by coverage, cut to a candidate set, rescored from the stored
 * positions, sorted and cut to k. A separate method estimates how high a query's score can go.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "retrieval/bm25/bm25_index.h"
#include "retrieval/bm25/chunk_table.h"
#include "retrieval/score_order.h"

namespace qv::retrieval::bm25 {

namespace {

// One more than the 1.2 used in the length norm in search; the two must change together.
constexpr float kK1Plus1 = 2.2f;

// The 1 inside the logarithm keeps the result above zero even for a term found in every chunk,
// provided df does not exceed n. With n = 100 and df = 10 it is ln(1 + 90.5 / 10.5), about 2.26.
float idf(float n, float df) { return std::log(1.0f + (n - df + 0.5f) / (df + 0.5f)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// With tier set, the number of matched query terms outranks the score. Ties in score fall back to
// the chunk number, so equal scores still come out in a fixed order.
struct HitOrder {
  bool tier;
  bool operator()(const LexicalHit& a, const LexicalHit& b) const {
    if (tier && a.matched != b.matched) return a.matched > b.matched;
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return a.chunk < b.chunk;
  }
};

struct Accumulated {
  float score = 0;
  float weight = 0;
  std::uint32_t matched = 0;
};

// The smallest window holding one position of every list (each ascending, none empty).
std::uint64_t smallest_window(const std::vector<std::span<const std::uint32_t>>& lists) {
  std::vector<std::size_t> cursor(lists.size(), 0);
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    std::size_t low = 0;
    std::uint32_t lo = lists[0][cursor[0]], hi = lo;
    for (std::size_t i = 1; i < lists.size(); ++i) {
      const std::uint32_t p = lists[i][cursor[i]];
      if (p < lo) {
        lo = p;
        low = i;
      }
      hi = std::max(hi, p);
    }
    best = std::min<std::uint64_t>(best, std::uint64_t{hi} - lo + 1);
    // Only raising the lowest position can shrink the window, so that cursor moves, and the search
    // ends when its list runs out. Lists {1, 9} and {4, 10} give windows 4, 6 and 2, so the answer
    // is 2.
    if (++cursor[low] >= lists[low].size()) return best;
  }
}

// The longest run of lists whose positions follow each other in query order.
std::size_t longest_run(const std::vector<std::span<const std::uint32_t>>& lists) {
  // Following means any later position, not the next one, so gaps do not break a run. Lists {5},
  // {2, 8}, {3} go from 5 to 8 for a run of 2, then restart at 3, and the result is 2.
  std::size_t run = 1, best = 1;
  std::optional<std::uint32_t> current;
  for (const auto& list : lists) {
    if (list.empty()) continue;  // a posting without positions: nothing to follow
    if (!current) {
      current = list.front();
      continue;
    }
    auto next = std::upper_bound(list.begin(), list.end(), *current);
    if (next != list.end()) {
      current = *next;
      best = std::max(best, ++run);
    } else {
      run = 1;
      current = list.front();
    }
  }
  return best;
}

}  // namespace

std::vector<LexicalHit> Bm25Index::search(std::string_view text, const store::Store& store,
                                          const filter::CompiledFilter& filter, const tokenize::Tokenizer& tokenizer,
                                          std::uint64_t k, const LexicalSearchOptions& opt) const {
  // A zero chunk count must stop here because the average length divides by it.
  if (k == 0 || filter.matches_nothing || chunk_count == 0) return {};
  const std::vector<std::string> query = tokenizer.query_terms(text);
  if (query.empty()) return {};
  const float n = static_cast<float>(chunk_count);
  const float average = static_cast<float>(total_terms) / static_cast<float>(chunk_count);
  float weight_sum = 0;
  ChunkTable<float> per_term;
  ChunkTable<Accumulated> accumulated;
  for (const std::string& term : query) {
    std::vector<std::string> expansions;
    if (opt.prefix) expansions = postings.expand_prefix(term);
    // With prefix search on, the term itself is looked up only when the expansion found nothing.
    if (expansions.empty() && postings.get(term)) expansions.push_back(term);
    // A term the index does not hold adds nothing to weight_sum, so it does not lower any chunk's
    // coverage.
    if (expansions.empty()) continue;
    std::uint64_t df_sum = 0;
    for (const auto& e : expansions) df_sum = saturating_add(df_sum, postings.get(e)->size());
    // A chunk holding several expansions is counted once for each, so the sum can exceed the chunk
    // count; the cap keeps idf within its range.
    const float term_weight = idf(n, static_cast<float>(std::min<std::uint64_t>(df_sum, chunk_count)));
    weight_sum += term_weight;
    per_term.clear();
    per_term.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(df_sum, chunk_count)));
    for (const auto& e : expansions) {
      // The exact term counts in full and other expansions share: with four expansions, each
      // inexact one weighs 0.25.
      const float w = e == term ? 1.0f : 1.0f / static_cast<float>(expansions.size());
      const PostingList list = *postings.get(e);
      const float e_idf = idf(n, static_cast<float>(list.size()));
      list.for_each([&](const Posting& p) {
        if (!filter.matches_everything && !filter.passes(p.chunk, store)) return;
        const float tf = static_cast<float>(p.frequency);
        const float dl = p.chunk < chunk_terms.size() ? static_cast<float>(chunk_terms[p.chunk]) : 0.0f;
        // A chunk of average length gets 1.2, one twice as long (1.5 + 0.25) * 1.2 = 2.1. At
        // average length a single occurrence scores 2.2 / 2.2, exactly the idf.
        const float norm = average > 0 ? ((dl / average) * 0.75f + 0.25f) * 1.2f : 1.2f;
        float s = ((tf * kK1Plus1) * e_idf) / (norm + tf);
        if (opt.heading_boost > 0) {
          float fraction = 0;
          if (p.chunk < heading_terms.size() && heading_terms[p.chunk] > 0 && tf > 0 &&
              std::uint64_t{p.first_position} + p.frequency <= positions.size()) {
            const std::uint32_t h = heading_terms[p.chunk];
            std::uint32_t inside = 0;
            for (std::uint32_t i = 0; i < p.frequency; ++i) inside += positions[p.first_position + i] < h ? 1 : 0;
            // The share of occurrences inside the heading. One of two inside with a boost of 0.5
            // multiplies the score by 1.25.
            fraction = static_cast<float>(inside) / tf;
          }
          s *= fraction * opt.heading_boost + 1.0f;
        }
        per_term[p.chunk] += s * w;
      });
    }
    // Done after every expansion is in, so a chunk matching several expansions of one term gains
    // that term's weight and match count once.
    for (const auto& [chunk, s] : per_term.entries()) {
      Accumulated& a = accumulated[chunk];
      a.score += s;
      a.weight += term_weight;
      a.matched += 1;
    }
  }
  std::vector<LexicalHit> hits;
  hits.reserve(accumulated.size());
  for (const auto& [chunk, a] : accumulated.entries()) {
    // Clamped because rounding in the sums could push the ratio just past 1. With an exponent of
    // 3, a coverage of 0.5 leaves an eighth of the score.
    const float coverage = weight_sum > 0 ? std::clamp(a.weight / weight_sum, 0.0f, 1.0f) : 1.0f;
    const float score = opt.coverage > 0 ? a.score * std::pow(coverage, opt.coverage) : a.score;
    hits.push_back({chunk, score, coverage, a.matched});
  }
  const HitOrder order{opt.tier};
  const bool rescoring = query.size() >= 2 && (opt.proximity > 0 || opt.phrase > 0);
  const std::uint64_t depth = std::max<std::uint64_t>(opt.rescore_depth, 1);
  std::uint64_t limit = k;
  // Rescoring can reorder hits, so more than k are kept: k = 10 with depth 6 keeps 60. If the
  // product would overflow, every hit is kept.
  if (rescoring) limit = k > std::numeric_limits<std::uint64_t>::max() / depth ? hits.size() : k * depth;
  if (hits.size() > limit) {
    // Only moves the best hits to the front, in no particular order, which is enough before the
    // cut; the full sort comes after rescoring.
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end(), order);
    hits.resize(limit);
  }
  if (rescoring) {
    std::vector<std::span<const std::uint32_t>> lists;
    for (LexicalHit& h : hits) {
      lists.clear();
      for (const std::string& term : query) {
        // Looks up the query terms themselves, so prefix expansions play no part in proximity or
        // phrase.
        auto list = postings.get(term);
        if (!list) continue;
        const Posting* p = list->find(h.chunk);
        if (p == nullptr || std::uint64_t{p->first_position} + p->frequency > positions.size()) continue;
        lists.emplace_back(positions.data() + p->first_position, p->frequency);
      }
      const std::size_t m = lists.size();
      // Closeness and order need two terms, so such a hit keeps its score unchanged.
      if (m < 2) continue;
      const float fm = static_cast<float>(m);
      const bool all_positioned = std::all_of(lists.begin(), lists.end(), [](const auto& l) { return !l.empty(); });
      // smallest_window reads the first element of every list and so must not get an empty one,
      // while longest_run skips those itself.
      if (opt.proximity > 0 && all_positioned) {
        const float window = static_cast<float>(smallest_window(lists));
        // Two terms in a window of 4 give a ratio of 0.5: the score is halved at proximity 1 and
        // multiplied by 0.75 at proximity 0.5.
        h.score *= std::min(1.0f, fm / window) * opt.proximity + (1.0f - opt.proximity);
      }
      if (opt.phrase > 0) {
        const float run = static_cast<float>(longest_run(lists));
        // At phrase 0.75, a run of 1 among 2 terms multiplies the score by 0.5 * 0.75 + 0.25 =
        // 0.625.
        h.score *= std::min(1.0f, run / fm) * opt.phrase + (1.0f - opt.phrase);
      }
    }
  }
  std::sort(hits.begin(), hits.end(), order);
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

float Bm25Index::score_ceiling(std::string_view text, const tokenize::Tokenizer& tokenizer, bool prefix) const {
  const float n = static_cast<float>(chunk_count);
  float ceiling = 0;
  for (const std::string& term : tokenizer.terms(text)) {
    std::uint64_t df = 0;
    if (prefix) {
      for (const auto& e : postings.expand_prefix(term)) df = saturating_add(df, postings.get(e)->size());
    } else if (auto list = postings.get(term)) {
      df = list->size();
    }
    // For one exact term without heading boost, tf * 2.2 / (norm + tf) stays below 2.2 because
    // norm is above zero, so idf * 2.2 bounds its share. Terms with no postings add nothing.
    if (df > 0) ceiling += idf(n, static_cast<float>(std::min<std::uint64_t>(df, chunk_count))) * kK1Plus1;
  }
  return ceiling;
}

}  // namespace qv::retrieval::bm25
