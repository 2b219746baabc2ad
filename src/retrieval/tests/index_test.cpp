/*
 * Drives Index through its life cycle and its query paths. Chunks and vectors go in together
 * through add, commit builds the lexical index and the graph, and a later append updates both in
 * place. Searches take a filter from compile, which the tests compile again after adding chunks
 * and before searching for them. The remaining tests assemble an index from ready-made parts and
 * compare the vector, lexical, combined and grouped searches on data small enough to predict hit
 * counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "retrieval/index/index.h"

namespace qv::retrieval {
namespace {

using index::AppendMode;
using index::Branches;
using index::Index;
using index::IndexConfig;

// One build thread keeps the graph the same from one build to the next.
IndexConfig small_config(std::size_t dims = 4) {
  IndexConfig c;
  c.dims = dims;
  c.hnsw.build_threads = 1;
  return c;
}

store::NewChunk chunk(std::string doc, std::string text, std::string source = "s") {
  store::NewChunk c;
  c.source = std::move(source);
  c.external_id = std::move(doc);
  c.content = std::move(text);
  return c;
}

// Two different axes are orthogonal, so a query along one axis has a clear nearest chunk.
std::vector<float> axis(std::size_t dims, std::size_t i) {
  std::vector<float> v(dims, 0);
  v[i % dims] = 1;
  return v;
}

TEST(Index, BuildingCommittingAndAppending) {
  Index empty(IndexConfig{});
  auto all = empty.compile({});
  EXPECT_TRUE(empty.vector_search(std::vector<float>(768, 0.1f), all, 5, std::nullopt)->empty());
  EXPECT_TRUE(empty.lexical_search("anything", all, 5).empty());

  Index idx(small_config());
  ASSERT_TRUE(idx.add({chunk("a", "red apple"), chunk("b", "green pear")}, {axis(4, 0), axis(4, 1)}));
  auto f = idx.compile({});
  auto v = idx.vector_search(axis(4, 1), f, 1, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at(0).chunk, 1u);  // found by scanning
  // Before the first commit there is no lexical index: "apple" is in the store but cannot be
  // found, and its score ceiling is 0.
  EXPECT_TRUE(idx.lexical_search("apple", f, 5).empty());
  EXPECT_EQ(idx.lexical_score_ceiling("apple"), 0.0f);

  auto buffered = idx.append({chunk("a", "yellow banana")}, {axis(4, 2)});
  ASSERT_TRUE(buffered);
  // An append before the first commit only buffers. Document "a" is already known and terms are
  // not counted yet, hence the two zeros.
  EXPECT_EQ(*buffered, (index::AppendOutcome{AppendMode::Buffered, 1, 0, 0}));
  auto stats = idx.commit();
  EXPECT_EQ(stats.chunks, 3u);
  EXPECT_EQ(stats.documents, 2u);
  // 3 vectors of 4 floats of 4 bytes make 48.
  EXPECT_EQ(stats.vector_bytes, 48u);
  EXPECT_TRUE(stats.vectors_resident);
  f = idx.compile({});
  EXPECT_EQ(idx.lexical_search("banana", f, 5).at(0).chunk, 2u);

  idx.start_recording();
  // Recording has started but nothing has changed since, so there is nothing to drain.
  EXPECT_FALSE(idx.drain_lexical_recording());
  // The node count before the append marks where the tail read below begins.
  const std::size_t nodes = idx.graph()->node_count();
  auto indexed = idx.append({chunk("c", "purple plum"), chunk("a", "more apple"), chunk("d", "kiwi")},
                            {axis(4, 3), axis(4, 0), axis(4, 1)});
  ASSERT_TRUE(indexed);
  // After a commit an append goes straight into the lexical index and the graph, so "plum" is
  // found below without another commit.
  EXPECT_EQ(indexed->mode, AppendMode::Indexed);
  EXPECT_EQ(indexed->chunks, 3u);
  EXPECT_EQ(indexed->documents, 2u);  // "a" is known
  EXPECT_EQ(indexed->new_terms, 3u);  // purpl, plum, kiwi ("more" is a stop word)
  EXPECT_EQ(idx.graph_node_top_tail(nodes).size(), 3u);
  f = idx.compile({});
  EXPECT_EQ(idx.lexical_search("plum", f, 5).at(0).chunk, 3u);
  auto rec = idx.drain_lexical_recording();
  ASSERT_TRUE(rec);
  // The recorded chunk range is half-open: three chunks were there before, so the three new ones
  // are 3, 4 and 5.
  EXPECT_EQ(rec->start, 3u);
  EXPECT_EQ(rec->end, 6u);
  // Draining takes the record away, so a second drain finds nothing. The graph keeps a recording
  // of its own.
  EXPECT_FALSE(idx.drain_lexical_recording());
  EXPECT_FALSE(idx.drain_graph_recording().empty());

  // A second commit rebuilds the same structures.
  auto again = idx.commit();
  auto third = idx.commit();
  EXPECT_EQ(again, third);
  // A commit also ends recording; a caller that still wants changes has to start it again.
  EXPECT_FALSE(idx.graph()->is_recording());

  EXPECT_TRUE(idx.tombstone("s", "a"));
  EXPECT_FALSE(idx.tombstone("s", "a"));
  // Replacing a document that does not exist works as a plain append.
  auto replaced = idx.replace_document("s", "nobody", {chunk("nobody", "fresh words")}, {axis(4, 2)});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->chunks, 1u);
  // The result counts the documents actually removed: "c" exists, "zzz" does not.
  EXPECT_EQ(idx.tombstone_many(std::vector<std::pair<std::string, std::string>>{{"s", "c"}, {"s", "zzz"}}), 1u);
  // A depth of 0 is raised to 1, and the new value has to reach both the config and the graph
  // already built.
  idx.set_ef_search(0);
  EXPECT_EQ(idx.config().hnsw.ef_search, 1u);
  EXPECT_EQ(idx.graph()->params().ef_search, 1u);
  idx.set_lexical_rescore_depth(0);
  EXPECT_EQ(idx.config().lexical_rescore_depth, 1u);
  EXPECT_EQ(idx.append({chunk("x", "y")}, {axis(5, 0)}).error().message(), "vector width does not match the set");
  // 3 committed, 3 appended and 1 from the replacement make 7: tombstoned chunks still count,
  // because they keep their place in the store.
  EXPECT_EQ(idx.store().chunk_count(), 7u);  // the refused append changed nothing
}

TEST(Index, FromParts) {
  store::Store s;
  ASSERT_TRUE(s.add_chunks(std::vector<store::NewChunk>(9)));
  // 40 floats at width 4 are 10 vectors, one more than the store has chunks.
  auto ten = vectors::VectorSet::from_raw(std::vector<float>(40, 1.0f), 4, distance::Metric::Cosine);
  auto r = Index::from_parts(small_config(), s, *ten, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "index is inconsistent: 10 vectors for 9 chunks");
  // 36 floats at width 4 are 9 vectors, so the count fits and the metric is the sole mismatch. The
  // next case does the same for the width, with 27 / 3 = 9.
  auto l2 = vectors::VectorSet::from_raw(std::vector<float>(36, 1.0f), 4, distance::Metric::L2);
  r = Index::from_parts(small_config(), s, *l2, std::nullopt, std::nullopt);
  EXPECT_EQ(r.error().message(), "index is inconsistent: the vectors are stored for L2, the config declares Cosine");
  auto narrow = vectors::VectorSet::from_raw(std::vector<float>(27, 1.0f), 3, distance::Metric::Cosine);
  r = Index::from_parts(small_config(), s, *narrow, std::nullopt, std::nullopt);
  EXPECT_EQ(r.error().message(), "index is inconsistent: the vectors are 3 wide, the config declares 4");
  auto cfg = small_config();
  cfg.quantized = true;
  auto nine = vectors::VectorSet::from_raw(std::vector<float>(36, 1.0f), 4, distance::Metric::Cosine);
  auto ok = Index::from_parts(cfg, s, *nine, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok);
  // With both optional parts left out, the lexical index and the quantised vectors are still there
  // for all nine chunks, but the graph stays absent.
  EXPECT_TRUE(ok->lexical());
  EXPECT_EQ(ok->lexical()->chunk_count, 9u);
  EXPECT_EQ(ok->quantized()->count(), 9u);
  EXPECT_FALSE(ok->graph());
  // Applying a recording to an index without a graph creates one; the two levels passed in give it
  // two nodes.
  ok->apply_graph_recording(std::nullopt, 1, std::vector<std::uint8_t>{0, 0}, {});
  EXPECT_TRUE(ok->graph());
  EXPECT_EQ(ok->graph()->node_count(), 2u);
}

TEST(Index, QueryPaths) {
  auto cfg = small_config(8);
  cfg.candidates = 50;
  Index idx(cfg);
  std::mt19937 rng(4);
  std::normal_distribution<float> g;
  std::vector<store::NewChunk> chunks;
  index::Vectors vecs;
  const char* words[] = {"user_id lookup", "payment failed", "retry later", "network error", "user profile"};
  // Four chunks per document make 50 documents, and the five texts in turn give 40 chunks each.
  for (int i = 0; i < 200; ++i) {
    chunks.push_back(chunk("d" + std::to_string(i / 4), words[i % 5]));
    std::vector<float> v(8);
    for (auto& x : v) x = g(rng);
    vecs.push_back(v);
  }
  ASSERT_TRUE(idx.add(std::move(chunks), vecs));
  idx.commit();
  auto f = idx.compile({});
  // The query is the vector of chunk 7 itself, so it has an exact match.
  std::vector<float> q(vecs[7]);

  auto wrong = idx.search_branches("x", std::vector<float>(7, 0), f, 3, std::nullopt, Branches::Both);
  EXPECT_EQ(wrong.error().message(), "quorvandel_core: this index has 8 dimensions, and the vector has 7");
  std::vector<float> inf(q);
  inf[2] = INFINITY;
  EXPECT_EQ(idx.vector_search(inf, f, 3, std::nullopt).error().message(),
            "quorvandel_core: component 2 of this vector is inf, and a vector's components have to be finite numbers");
  EXPECT_TRUE(idx.search_branches("payment", inf, f, 3, std::nullopt, Branches::LexicalOnly));  // no vector check

  auto e = idx.search_branches("payment", q, f, 3, std::nullopt, Branches::Both);
  ASSERT_TRUE(e);
  EXPECT_LE(e->hits.size(), 3u);
  EXPECT_EQ(e->vector_hits, 50u);  // each branch asks for max(candidates, k)
  // 200 / 5 = 40 chunks contain "payment", fewer than the 50 asked for, so all of them come back.
  EXPECT_EQ(e->lexical_hits, 40u);
  EXPECT_GT(e->lexical_ceiling, 0.0f);

  // Signals: "user_id 42" gives the terms user_id, user, id and 42; only
  // user_id is identifier-like, only 42 is unknown.
  auto s = idx.signals("user_id 42", {}, {});
  EXPECT_FLOAT_EQ(s.identifier_share, 0.25f);
  EXPECT_FLOAT_EQ(s.out_of_vocabulary_share, 0.25f);
  auto unknown = idx.search_branches("zzzqqq", q, f, 3, std::nullopt, Branches::Both);
  EXPECT_EQ(unknown->signals.out_of_vocabulary_share, 1.0f);
  EXPECT_EQ(unknown->lexical_hits, 0u);
  // With no known term in the text, the weight depends on the vector side alone: a separation of
  // 0.5 would give 0.45 + 0.05 = 0.5.
  EXPECT_NEAR(unknown->vector_weight, 0.45f + 0.1f * unknown->signals.vector_separation, 1e-6);
  auto empty_text = idx.search_branches("", q, f, 3, std::nullopt, Branches::Both);
  // Without text there are no terms to take shares of, so the signals keep their defaults.
  EXPECT_EQ(empty_text->signals, rank::FusionSignals{});
  for (const auto& h : empty_text->hits) EXPECT_EQ(h.origin, rank::Origin::Vector);

  // Quantised: candidates re-scored exactly and kept in exact order.
  auto qcfg = cfg;
  qcfg.quantized = true;
  Index qidx(qcfg);
  std::vector<store::NewChunk> qchunks;
  for (int i = 0; i < 200; ++i) qchunks.push_back(chunk("d" + std::to_string(i), "w"));
  ASSERT_TRUE(qidx.add(std::move(qchunks), vecs));
  auto building = qidx.vector_search(q, qidx.compile({}), 10, std::nullopt);  // no graph: scans
  qidx.commit();
  auto hits = qidx.vector_search(q, qidx.compile({}), 10, std::nullopt);
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, *building);  // 200 chunks: at most exhaustive_below, so exact either way
  EXPECT_TRUE(std::is_sorted(hits->begin(), hits->end(), vectors::HitOrder{}));

  // Grouped.
  index::GroupQuery gq;
  gq.limit = 0;
  auto none = idx.hybrid_search_grouped("payment", q, f, gq);
  ASSERT_TRUE(none);
  // A limit of 0 is a valid request: it succeeds with no groups and still names a strategy.
  EXPECT_TRUE(none->groups.empty());
  EXPECT_EQ(none->strategy, "exhaustive");
  gq.limit = 3;
  gq.hits_per_group = 2;
  gq.sibling_weight = 0.5f;
  auto grouped = idx.hybrid_search_grouped("payment", q, f, gq);
  ASSERT_TRUE(grouped);
  EXPECT_LE(grouped->groups.size(), 3u);
  for (const auto& grp : grouped->groups) {
    EXPECT_LE(grp.hits.size(), 2u);
    // A hit must stay with its own document; chunks of different documents share the same texts
    // here, so a mix-up would not show in the content.
    for (const auto& h : grp.hits) EXPECT_EQ(idx.store().chunks[h.chunk].document, grp.document);
  }
  gq.branches = Branches::LexicalOnly;
  EXPECT_EQ(idx.hybrid_search_grouped("payment", q, f, gq)->strategy, "lexical");

  // All-zero vectors are dropped before fusion.
  Index zeros(small_config());
  // A zero vector has no direction, so cosine says nothing about how near it is.
  ASSERT_TRUE(zeros.add({chunk("a", "x"), chunk("b", "y")}, {std::vector<float>(4, 0), std::vector<float>(4, 0)}));
  zeros.commit();
  auto z = zeros.search_branches("", axis(4, 0), zeros.compile({}), 3, std::nullopt, Branches::VectorOnly);
  EXPECT_TRUE(z->hits.empty());
  // The count is taken after the drop: both chunks were candidates, yet it is 0.
  EXPECT_EQ(z->vector_hits, 0u);
}

}  // namespace
}  // namespace qv::retrieval
