/*
 * Checks how rank::fuse merges vector hits and lexical hits into one ranking, using small lists
 * whose scores can be worked out by hand. The store from store_of_ten supplies the
 * chunk-to-document mapping that the per-document cap reads, and params fills in the settings a
 * case leaves alone. Score formulas, ties and NaN come first, then caps and diversity, then the
 * score helpers on their own.
 */
#include <gtest/gtest.h>

#include "retrieval/rank/fuse.h"

namespace qv::retrieval {
namespace {

using rank::Fusion;
using rank::FusedHit;
using rank::Origin;
using vectors::VectorHit;
using LH = bm25::LexicalHit;

// Chunks 0-4 of document 0, chunks 5-9 of documents 1..5.
store::Store store_of_ten() {
  store::Store s;
  std::vector<store::NewChunk> list(10);
  for (int i = 0; i < 10; ++i) {
    list[i].source = "s";
    // The repeated id d0 gives the cap a document with something to cut; i = 5 gives d1 and i = 9
    // gives d5.
    list[i].external_id = i < 5 ? "d0" : "d" + std::to_string(i - 4);
  }
  EXPECT_TRUE(s.add_chunks(std::move(list)));
  return s;
}

// The defaults keep the extras out of the way: a cap of 10 cannot bite on ten chunks, and mmr 1
// ranks by relevance alone.
rank::FuseParams params(Fusion f, std::size_t k = 10, std::size_t cap = 10, float ceiling = 0, float mmr = 1) {
  return rank::FuseParams{f, k, cap, ceiling, mmr};
}

std::vector<std::uint32_t> chunks(const std::vector<FusedHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& h : hits) out.push_back(h.chunk);
  return out;
}

TEST(Fuse, Methods) {
  const auto s = store_of_ten();
  EXPECT_TRUE(rank::fuse({}, {}, s, nullptr, params(Fusion::minmax(0.35f))).empty());

  // Only one list: its origin, and minmax of a single hit contributes w.
  std::vector<VectorHit> v1{{5, 0.2f}};
  auto only = rank::fuse(v1, {}, s, nullptr, params(Fusion::minmax(0.35f)));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].origin, Origin::Vector);
  EXPECT_FLOAT_EQ(only[0].score, 0.35f);
  // Relevance starts from the similarity 1 - 0.2 = 0.8, not from the normalised 1 behind the
  // score.
  EXPECT_FLOAT_EQ(only[0].relevance, 0.8f * 0.35f);
  std::vector<LH> equal{{6, 2, 1, 1}, {7, 2, 1, 1}};
  auto lex = rank::fuse({}, equal, s, nullptr, params(Fusion::minmax(0.35f)));
  ASSERT_EQ(lex.size(), 2u);
  EXPECT_FLOAT_EQ(lex[0].score, 0.65f);
  EXPECT_EQ(lex[0].origin, Origin::Lexical);
  EXPECT_EQ(chunks(lex), (std::vector<std::uint32_t>{6, 7}));  // equal scores: chunk order

  // convex with a best lexical score of 0: nothing from that side.
  std::vector<LH> zeros{{6, 0, 1, 1}};
  EXPECT_FLOAT_EQ(rank::fuse({}, zeros, s, nullptr, params(Fusion::convex(0.5f)))[0].score, 0.0f);
  // tmm with ceiling 0: lexical contributes 0, vectors unaffected.
  std::vector<VectorHit> v2{{5, 0.25f}};
  std::vector<LH> l2{{5, 3, 1, 1}, {6, 9, 1, 1}};
  auto tmm = rank::fuse(v2, l2, s, nullptr, params(Fusion::tmm(0.4f)));
  EXPECT_EQ(tmm[0].chunk, 5u);
  EXPECT_FLOAT_EQ(tmm[0].score, 0.75f * 0.4f);
  EXPECT_EQ(tmm[0].origin, Origin::Both);
  EXPECT_FLOAT_EQ(tmm[1].score, 0.0f);
  auto tmm_ceiling = rank::fuse(v2, l2, s, nullptr, params(Fusion::tmm(0.4f), 10, 10, 6.0f));
  // Chunk 5 gets 3 / 6 = 0.5 from the lexical side, 0.3 + 0.3 = 0.6 in all. Chunk 6 has 9 against
  // the ceiling of 6: unclamped it would score 0.9 and lead, so the ratio has to stop at 1.
  EXPECT_FLOAT_EQ(tmm_ceiling[0].score, 0.75f * 0.4f + 0.5f * 0.6f);
  EXPECT_FLOAT_EQ(tmm_ceiling[0].relevance, tmm_ceiling[0].score);

  // rrf with k = 0: 1, 1/2, 1/3; first in both lists scores 2; relevance with weight 0.5.
  std::vector<VectorHit> v3{{5, 0}, {6, 0}, {7, 0}};
  std::vector<LH> l3{{5, 1, 1, 1}};
  auto rrf = rank::fuse(v3, l3, s, nullptr, params(Fusion::rrf(0)));
  EXPECT_FLOAT_EQ(rrf[0].score, 2.0f);
  EXPECT_FLOAT_EQ(rrf[1].score, 0.5f);
  EXPECT_NEAR(rrf[2].score, 1.0f / 3, 1e-7);
  EXPECT_FLOAT_EQ(rrf[1].relevance, 0.5f);

  // NaN scores rank after every number.
  std::vector<LH> nan{{6, NAN, 1, 1}, {7, 1, 1, 1}};
  // rrf reads positions, not scores, so the NaN hit at the head of its list keeps 1/61 against
  // 1/62.
  EXPECT_EQ(chunks(rank::fuse({}, nan, s, nullptr, params(Fusion::rrf(60)))), (std::vector<std::uint32_t>{6, 7}));
  EXPECT_EQ(chunks(rank::fuse({}, nan, s, nullptr, params(Fusion::convex(0)))), (std::vector<std::uint32_t>{7, 6}));
}

TEST(Fuse, CapsAndDiversity) {
  const auto s = store_of_ten();
  std::vector<VectorHit> v{{0, 0.0f}, {1, 0.1f}, {2, 0.2f}, {3, 0.3f}, {4, 0.4f}, {5, 0.5f}, {6, 0.6f}, {42, 0.0f}};
  // Cap 2 stops document 0 after chunks 0 and 1, so 5 and 6 take the last two places although 2, 3
  // and 4 are nearer.
  auto capped = rank::fuse(v, {}, s, nullptr, params(Fusion::tmm(1), 4, 2));
  EXPECT_EQ(chunks(capped), (std::vector<std::uint32_t>{0, 1, 5, 6}));  // chunk 42 is not in the store
  EXPECT_TRUE(rank::fuse(v, {}, s, nullptr, params(Fusion::tmm(1), 4, 0)).empty());

  // Vectors: chunks 0-4 all alike, 5-9 each its own direction.
  std::vector<float> values;
  for (int i = 0; i < 10; ++i) {
    std::vector<float> x(10, 0);
    x[i < 5 ? 0 : i] = 1;
    values.insert(values.end(), x.begin(), x.end());
  }
  auto vs = vectors::VectorSet::from_raw(values, 10, distance::Metric::Cosine);
  ASSERT_TRUE(vs);
  EXPECT_EQ(rank::fuse(v, {}, s, &*vs, params(Fusion::tmm(1), 4, 2, 0, 1.0f)), capped);
  // At mmr 0 the picks after the first go by dissimilarity. The cap of 10 is not what keeps chunks
  // 1-4 out: they have similarity 1 to chunk 0, while 5 and 6 have 0.
  auto diverse = rank::fuse(v, {}, s, &*vs, params(Fusion::tmm(1), 3, 10, 0, 0.0f));
  EXPECT_EQ(chunks(diverse), (std::vector<std::uint32_t>{0, 5, 6}));  // best first, then the least similar
  EXPECT_EQ(rank::fuse(v, {}, s, &*vs, params(Fusion::tmm(1), 3, 10, 0, -2.0f)), diverse);
}

TEST(Fuse, SeparationAndNormalisations) {
  struct Case {
    std::vector<float> scores;
    float separation;
  } cases[] = {{{1, 0, 0}, 1}, {{2, 1, 1}, 0.5f}, {{0.5f, 0.5f}, 0}, {{3}, 0}, {{0, 1}, 0}, {{-1, -2}, 0}, {{1, 3}, 0}};
  // {2, 1, 1} gives (2 - 1) / 2 = 0.5. A lone score, a top score of zero or below, and a rising
  // list such as {1, 3} give 0.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(rank::separation(c.scores), c.separation);
  EXPECT_EQ(rank::normalize_min_max(std::vector<float>{2, 4, NAN}).at(1), 1.0f);
  // Equal scores have no range to divide by and become 1.
  EXPECT_EQ(rank::normalize_min_max(std::vector<float>{3, 3}), (std::vector<float>{1, 1}));
  EXPECT_EQ(rank::scale_by_max(std::vector<float>{0, -1}), (std::vector<float>{0, 0}));
  EXPECT_EQ(rank::scale_by_max(std::vector<float>{2, 1}), (std::vector<float>{1, 0.5f}));
}

}  // namespace
}  // namespace qv::retrieval
