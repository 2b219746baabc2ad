/*
 * Checks the lexical index against simple models: a sorted map for the postings, a scorer that
 * recounts terms in the chunk texts, hand-worked scores for edge cases, and a map plus insertion
 * order for the chunk table. Stores come from store_of, and plain() switches off the proximity and
 * phrase factors so that scores can be compared with the bare formula. Random input comes from
 * fixed seeds, so a failing round repeats. Several comparisons are exact on floats, which makes
 * the order of the arithmetic in naive part of the test.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "retrieval/bm25/bm25_index.h"
#include "retrieval/bm25/chunk_table.h"

namespace qv::retrieval {
namespace {

using bm25::Bm25Index;
using bm25::LexicalHit;
using bm25::LexicalSearchOptions;
using bm25::Posting;
using bm25::Postings;

using Model = std::map<std::string, std::vector<Posting>>;

// Compares the walk over all terms, then a lookup of each term and chunk, so both ways into the
// postings are covered. A failed ASSERT leaves only this function; the calling test runs on.
void expect_same(const Postings& p, const Model& model) {
  std::vector<std::pair<std::string, std::vector<Posting>>> walked;
  p.for_each_term([&](std::string_view t, const bm25::PostingList& l) {
    std::vector<Posting> all;
    l.for_each([&](const Posting& x) { all.push_back(x); });
    walked.emplace_back(std::string(t), all);
  });
  // std::map orders strings by unsigned bytes, so the walk has to yield the terms starting with
  // "t" before those starting with byte 0xC3.
  ASSERT_EQ(walked, (std::vector<std::pair<std::string, std::vector<Posting>>>(model.begin(), model.end())));
  for (const auto& [t, list] : model) {
    auto got = p.get(t);
    ASSERT_TRUE(got) << t;
    ASSERT_EQ(got->size(), list.size());
    for (const Posting& x : list) ASSERT_EQ(*got->find(x.chunk), x);
  }
  EXPECT_EQ(p.term_count(), model.size());
}

TEST(Postings, MatchAMapThroughAppendsAndCompaction) {
  std::mt19937 rng(5);
  Postings p;
  Model model;
  std::uint32_t positions = 0;
  bool saw_overlay = false;
  for (std::uint32_t chunk = 0; chunk < 3000; ++chunk) {
    std::set<std::string> terms;
    const int n = 1 + rng() % 6;
    // A growing vocabulary, with bytes above 0x7f to test the unsigned order.
    for (int i = 0; i < n; ++i) terms.insert((rng() % 7 == 0 ? "\xc3\xa9" : "t") + std::to_string(rng() % (50 + chunk / 10)));
    for (const auto& t : terms) {
      Posting x{chunk, positions, 1};
      positions += 1;
      // Asked before the model's own insert, since operator[] below creates the entry. push has to
      // report the same: true for a term it has not seen.
      const bool fresh = model.count(t) == 0;
      EXPECT_EQ(p.push(t, x), fresh);
      model[t].push_back(x);
    }
    // Both counts are taken before compact, which may move the overlay postings into the flat
    // part. With 800 flat postings, 99 pending ones stay (792 < 800) and 100 are merged.
    const std::uint64_t pending = p.pending_count();
    const std::size_t flat = p.flat_posting_count();
    p.compact();
    if (pending != 0 && pending * 8 < flat) {
      EXPECT_EQ(p.pending_count(), pending);  // below an eighth: stays in the overlays
      saw_overlay = true;
    } else {
      EXPECT_EQ(p.pending_count(), 0u);
    }
    if (chunk % 500 == 0) expect_same(p, model);
  }
  EXPECT_TRUE(saw_overlay);
  expect_same(p, model);
  // Prefixes: at most 64 terms, all with the prefix; all of them when fewer exist.
  for (std::string prefix : {"t1", "t", "\xc3\xa9", "t99", "zz"}) {
    auto got = p.expand_prefix(prefix);
    std::vector<std::string> want;
    for (const auto& [t, _] : model)
      if (t.rfind(prefix, 0) == 0) want.push_back(t);
    EXPECT_LE(got.size(), 64u);
    for (const auto& t : got) EXPECT_EQ(t.rfind(prefix, 0), 0u);
    // With more than 64 matches the choice of terms is left open, and only the bound and the
    // prefix are checked. A complete result is sorted first, so its order is not tested.
    if (want.size() <= 64) {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << prefix;
    }
  }
}

// A store whose chunk i holds texts[i].
store::Store store_of(const std::vector<std::string>& texts, std::vector<std::vector<std::string>> headings = {}) {
  // Each chunk gets its own external id under one source, so each is a document of its own and can
  // be deleted alone.
  store::Store s;
  std::vector<store::NewChunk> list(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    list[i].source = "s";
    list[i].external_id = std::to_string(i);
    list[i].content = texts[i];
    if (i < headings.size()) list[i].headings = headings[i];
  }
  EXPECT_TRUE(s.add_chunks(std::move(list)));
  return s;
}

// Coverage keeps its default, so a search with these options still scales scores by it; the
// callers of naive pass the power 3 to match.
LexicalSearchOptions plain() {
  LexicalSearchOptions o;
  o.proximity = 0;
  o.phrase = 0;
  return o;
}

// BM25 with coverage computed from the chunk texts, in the index's float order.
std::vector<LexicalHit> naive(const store::Store& s, const filter::CompiledFilter& f, const tokenize::Tokenizer& t,
                              const std::string& q, std::size_t k, float coverage_power) {
  std::vector<std::vector<std::string>> docs;
  std::uint64_t total = 0;
  // Deleted and filtered chunks count toward the lengths, n and df; the filter only keeps them out
  // of the hits. A filter therefore changes which chunks are returned, not their scores.
  for (std::uint32_t i = 0; i < s.chunk_count(); ++i) {
    docs.push_back(t.terms(s.content(i)));
    total += docs.back().size();
  }
  const float n = float(docs.size());
  const float avg = float(total) / float(docs.size());
  auto idf = [&](float df) { return std::log(1.0f + (n - df + 0.5f) / (df + 0.5f)); };
  std::map<std::uint32_t, std::tuple<float, float, std::uint32_t>> acc;
  float weight_sum = 0;
  for (const std::string& term : t.query_terms(q)) {
    std::uint64_t df = 0;
    for (const auto& d : docs) df += std::count(d.begin(), d.end(), term) ? 1 : 0;
    // A term found nowhere adds nothing to weight_sum, so it does not lower the coverage of the
    // hits.
    if (df == 0) continue;
    const float w = idf(float(df));
    weight_sum += w;
    for (std::uint32_t i = 0; i < docs.size(); ++i) {
      const float tf = float(std::count(docs[i].begin(), docs[i].end(), term));
      if (tf == 0 || !f.passes(i, s)) continue;
      const float dl = float(docs[i].size());
      // Length normalisation with b = 0.75 and k1 = 1.2; the 2.2 below is k1 + 1. A chunk of twice
      // the average length gets (2 * 0.75 + 0.25) * 1.2 = 2.1, one of average length 1.2.
      const float norm = ((dl / avg) * 0.75f + 0.25f) * 1.2f;
      auto& [score, weight, matched] = acc[i];
      score += ((tf * 2.2f) * w) / (norm + tf) * 1.0f;
      weight += w;
      matched += 1;
    }
  }
  std::vector<LexicalHit> out;
  for (const auto& [chunk, a] : acc) {
    // acc has entries only after a term added its positive weight, so weight_sum is not zero here.
    // The clamp takes off rounding above 1.
    const float cov = std::clamp(std::get<1>(a) / weight_sum, 0.0f, 1.0f);
    out.push_back({chunk, std::get<0>(a) * std::pow(cov, coverage_power), cov, std::get<2>(a)});
  }
  std::sort(out.begin(), out.end(), [](const LexicalHit& a, const LexicalHit& b) {
    return a.score != b.score ? a.score > b.score : a.chunk < b.chunk;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

TEST(Bm25Search, EqualsAScorerOverTheTextsOnOneAndEightWorkers) {
  std::mt19937 rng(8);
  const char* words[] = {"apple", "banana", "cherry", "date", "elder", "fig", "grape", "honey", "iris", "juniper"};
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    std::string t;
    const int len = rng() % 12;
    // The inner bound runs from 3 to 10, so the first words turn up more often than the last and
    // the terms differ in df. A length of 0 gives an empty chunk.
    for (int j = 0; j < len; ++j) t += std::string(words[rng() % (3 + rng() % 8)]) + " ";
    texts.push_back(t);
  }
  store::Store s = store_of(texts);
  for (int d = 0; d < 600; d += 7) s.tombstone_document(std::uint32_t(d));
  const auto tok = tokenize::Tokenizer::defaults();
  for (int workers : {1, 8}) {
    // The arena caps the threads that parallel work inside execute can use. Exact equality on
    // eight means that splitting the work must not change a score.
    tbb::task_arena arena(workers);
    arena.execute([&] {
      Bm25Index idx = Bm25Index::build(s, tok);
      auto f = filter::CompiledFilter::compile({}, s);
      for (std::string q : {"apple", "banana cherry", "fig fig", "juniper nothing", "grape honey iris"}) {
        EXPECT_EQ(idx.search(q, s, f, tok, 20, plain()), naive(s, f, tok, q, 20, 3.0f)) << q << " " << workers;
      }
    });
  }
}

TEST(Bm25Search, ScoresOfTheEdgeCases) {
  const auto tok = tokenize::Tokenizer::defaults();
  // N = 10, "zebra" in one chunk: idf ln(1 + 9.5 / 1.5).
  std::vector<std::string> ten(10, "plain words here");
  ten[3] = "zebra words";
  store::Store s = store_of(ten);
  Bm25Index idx = Bm25Index::build(s, tok);
  // tf * 2.2 / (norm + tf) stays below 2.2 however large tf gets, so 2.2 times the idf bounds a
  // one-term score.
  EXPECT_NEAR(idx.score_ceiling("zebra", tok, false), 2.2 * 1.99243, 1e-4);
  EXPECT_NEAR(std::log(1.0f + 9.5f / 1.5f), 1.99243f, 1e-5);
  // Stop words leave no query term, so there is nothing to score and the ceiling is zero.
  EXPECT_EQ(idx.score_ceiling("the of", tok, false), 0.0f);
  auto all = filter::CompiledFilter::compile({}, s);
  EXPECT_TRUE(idx.search("zebra", s, all, tok, 0, {}).empty());
  EXPECT_TRUE(idx.search("the and", s, all, tok, 5, {}).empty());
  // A term in every chunk keeps a positive idf.
  auto every = idx.search("word", s, all, tok, 10, plain());
  ASSERT_EQ(every.size(), 10u);
  EXPECT_GT(every[0].score, 0.0f);
  // Equal scores: ascending chunk numbers.
  for (std::size_t i = 1; i < every.size(); ++i) {
    if (every[i].score == every[i - 1].score) {
      EXPECT_LT(every[i - 1].chunk, every[i].chunk);
    }
  }
  // A known and an unknown term: coverage 1, no score change from rescoring.
  auto one = idx.search("zebra unicorn", s, all, tok, 5, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].coverage, 1.0f);
  EXPECT_FLOAT_EQ(one[0].score, idx.search("zebra", s, all, tok, 5, {})[0].score);
  // A term named twice: matched 2 and twice the score.
  auto twice = idx.search("zebra zebra", s, all, tok, 5, plain());
  EXPECT_EQ(twice[0].matched, 2u);
  EXPECT_FLOAT_EQ(twice[0].score, 2 * one[0].score);

  // Average length, exactly: tf 1 scores exactly the idf.
  store::Store even = store_of({"alpha beta", "gamma delta"});
  Bm25Index e = Bm25Index::build(even, tok);
  // Both chunks have two terms, so norm is 1.2 and tf 1 gives 2.2 * idf / 2.2. The idf is ln(1 +
  // 1.5 / 1.5) = ln 2.
  auto ev = e.search("alpha", even, filter::CompiledFilter::compile({}, even), tok, 5, plain());
  EXPECT_FLOAT_EQ(ev[0].score, std::log(1.0f + 1.5f / 1.5f));
}

TEST(Bm25Search, ProximityPhraseHeadingsTiersAndPrefixes) {
  const auto tok = tokenize::Tokenizer::defaults();
  store::Store s = store_of(
      {"red green", "green red", "red a1 a2 a3 a4 a5 a6 a7 a8 green", "x1 x2 x3 x4 x5 x6 x7 x8 x9 x10 x11",
       "heading body body body body body", "blue", "blue sky"},
      {{}, {}, {}, {}, {"Heading"}});
  Bm25Index idx = Bm25Index::build(s, tok);
  auto all = filter::CompiledFilter::compile({}, s);
  auto score_of = [&](const std::vector<LexicalHit>& hits, std::uint32_t c) {
    for (const auto& h : hits)
      if (h.chunk == c) return h.score;
    return -1.0f;
  };
  // The two searches differ only in the proximity and phrase settings, so the ratio of their
  // scores is the factor that rescoring applies.
  const auto base = idx.search("red green", s, all, tok, 10, plain());
  const auto ranked = idx.search("red green", s, all, tok, 10, {});
  EXPECT_FLOAT_EQ(score_of(ranked, 0), score_of(base, 0));               // adjacent, in order
  EXPECT_FLOAT_EQ(score_of(ranked, 1), score_of(base, 1) * 0.625f);      // adjacent, reversed
  // Phrase off, proximity left on: chunk 2 has eight words between the two terms, and its factor
  // is 0.2.
  LexicalSearchOptions no_phrase;
  no_phrase.phrase = 0;
  EXPECT_FLOAT_EQ(score_of(idx.search("red green", s, all, tok, 10, no_phrase), 2), score_of(base, 2) * 0.2f);
  LexicalSearchOptions depth0;
  // The depth limits how many hits are rescored, not how many come back.
  depth0.rescore_depth = 0;
  EXPECT_EQ(idx.search("red green", s, all, tok, 1, depth0).size(), 1u);

  // Heading boost 1: a term inside the heading region doubles.
  LexicalSearchOptions boost = plain();
  boost.heading_boost = 1;
  EXPECT_FLOAT_EQ(idx.search("heading", s, all, tok, 5, boost)[0].score,
                  2 * idx.search("heading", s, all, tok, 5, plain())[0].score);
  EXPECT_EQ(idx.heading_terms[4], 1u);

  // Tiers: two matched terms rank above one, whatever the scores.
  LexicalSearchOptions tier = plain();
  tier.tier = true;
  auto tiered = idx.search("blue sky", s, all, tok, 5, tier);
  ASSERT_EQ(tiered.size(), 2u);
  EXPECT_EQ(tiered[0].chunk, 6u);
  LexicalSearchOptions uncovered = plain();
  // A power of 0 makes the coverage factor 1. Chunk 5 has "blue" (idf 1.163) but not "sky" (idf
  // 1.674), so its coverage is about 0.41.
  uncovered.coverage = 0;
  auto raw = idx.search("blue sky", s, all, tok, 5, uncovered);
  EXPECT_LT(raw[1].coverage, 1.0f);  // filled in, not applied

  // Prefix: x1 expands to x1, x10, x11 (x1 weighs 1, the others 1/3).
  LexicalSearchOptions prefix = plain();
  prefix.prefix = true;
  auto expanded = idx.search("x1", s, all, tok, 5, prefix);
  ASSERT_EQ(expanded.size(), 1u);
  // x1, x10 and x11 each occur once, in the same chunk, so all three share this idf (df 1 among 7
  // chunks) and the same length norm. The score is then part * (1 + 1/3 + 1/3).
  const float idf1 = std::log(1.0f + (7 - 1 + 0.5f) / 1.5f);
  const float len = 11, avg = float(idx.total_terms) / 7;
  const float part = (2.2f * idf1) / (((len / avg) * 0.75f + 0.25f) * 1.2f + 1);
  EXPECT_NEAR(expanded[0].score, part * (1 + 2.0f / 3), 1e-5);
  // The ceiling uses one idf for the whole expansion, with 3 in place of df.
  EXPECT_NEAR(idx.score_ceiling("x1", tok, true), std::log(1.0f + (7 - 3 + 0.5f) / 3.5f) * 2.2f, 1e-5);
}

TEST(Bm25Index, RecordingAndReplay) {
  const auto tok = tokenize::Tokenizer::defaults();
  store::Store s = store_of({"one two", "two three three", "four", "five six", "six"});
  Bm25Index base;
  base.index_chunks(s, tok, 0, 2);
  // Taken before the recording starts, so the copy ends at chunk 2, where the recorded range
  // begins.
  Bm25Index copy = base;
  base.start_recording();
  // Nothing was indexed since the start, so there is no recording to hand out.
  EXPECT_FALSE(base.drain_recording());
  base.start_recording();
  base.index_chunks(s, tok, 2, 4);
  base.index_chunks(s, tok, 4, 5);
  // The two index_chunks calls come out as one recording of chunks 2 to 4; its end is exclusive.
  auto rec = base.drain_recording();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->start, 2u);
  EXPECT_EQ(rec->end, 5u);
  EXPECT_EQ(rec->chunk_terms, (std::vector<std::uint32_t>{1, 2, 1}));
  // Draining empties the recording but does not end it.
  EXPECT_FALSE(base.drain_recording());
  EXPECT_TRUE(base.is_recording());
  copy.positions.insert(copy.positions.begin(), 0);  // shifted positions keep their numbers
  copy.positions.erase(copy.positions.begin());
  copy.apply_lexical_delta(*rec);
  EXPECT_EQ(copy.chunk_terms, base.chunk_terms);
  EXPECT_EQ(copy.total_terms, base.total_terms);
  EXPECT_EQ(copy.chunk_count, 5u);
  Model a, b;
  base.postings.for_each_term([&](std::string_view t, const bm25::PostingList& l) {
    l.for_each([&](const Posting& p) { a[std::string(t)].push_back(p); });
  });
  copy.postings.for_each_term([&](std::string_view t, const bm25::PostingList& l) {
    l.for_each([&](const Posting& p) { b[std::string(t)].push_back(p); });
  });
  EXPECT_EQ(a, b);
  // A term three times gives one posting with three positions.
  store::Store thrice = store_of({"a b lion c d lion e f g lion"});
  Bm25Index t = Bm25Index::build(thrice, tok);
  auto lion = t.postings.get("lion");
  ASSERT_TRUE(lion);
  const Posting p = lion->first[0];
  EXPECT_EQ(p.frequency, 3u);
  // A posting's positions are a run of frequency entries from first_position on. "b" is position
  // 0, and c, d, e, f and g take 2, 3, 5, 6 and 7.
  EXPECT_EQ(std::vector<std::uint32_t>(t.positions.begin() + p.first_position,
                                       t.positions.begin() + p.first_position + 3),
            (std::vector<std::uint32_t>{1, 4, 8}));  // "a" is a stop word: no position
}

TEST(ChunkTable, MatchesAMapThroughGrowthReservesAndClears) {
  // Rounds of adds of few or many chunks (the sparse and the whole clear),
  // some after a reserve, checked against a map and the insertion order.
  std::mt19937 rng(3);
  // One table serves all the rounds, so an entry that clear leaves behind shows up as a wrong size
  // or count in a later one.
  bm25::ChunkTable<float> table;
  for (int round = 0; round < 40; ++round) {
    const std::size_t adds = round % 3 == 0 ? 5000 : rng() % 40;
    if (round % 5 == 0) table.reserve(adds);
    std::map<std::uint32_t, float> want;
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < adds; ++i) {
      // Even rounds draw from 300 chunks, so 5000 adds hit the same ones many times; odd rounds
      // spread over 100000 and give mostly new entries.
      const std::uint32_t chunk = rng() % (round % 2 ? 100000u : 300u);
      // Inserting 0 first tells a new chunk from a repeat, so order holds each chunk once, by
      // first appearance, as entries() has to.
      if (want.emplace(chunk, 0.0f).second) order.push_back(chunk);
      table[chunk] += 1.0f;
      want[chunk] += 1.0f;
    }
    ASSERT_EQ(table.size(), want.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(table.entries()[i].first, order[i]);
      ASSERT_EQ(table.entries()[i].second, want[order[i]]);
    }
    table.clear();
    ASSERT_EQ(table.size(), 0u);
  }
}

}  // namespace
}  // namespace qv::retrieval
