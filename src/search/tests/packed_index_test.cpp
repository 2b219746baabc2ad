/*
 * Checks that an index survives being turned into bytes and back, whether the bytes are read
 * whole, read as they arrive in runs, or rebuilt from a base plus segment deltas. The helpers form
 * one path: chunks() makes seeded input, built() commits an index from it, packed() serializes it,
 * and read_error() or streamed_error() reduces a read to a string that can be compared. Damage
 * tests overwrite fields at offsets computed from the section lengths in a good file, so a change
 * of layout has to be carried into that arithmetic as well.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "retrieval/error.h"
#include "search/packed_index.h"
#include "search/segments.h"

namespace qv::search {
namespace {

using Bytes = std::vector<std::uint8_t>;
using retrieval::index::Index;

// The three dims must agree with the three floats chunks() draws for a vector.
retrieval::index::IndexConfig config() {
  retrieval::index::IndexConfig c;
  c.dims = 3;
  c.hnsw.build_threads = 1;
  return c;
}

// Returns chunks and vectors in matching order, with ids first to first + n - 1. The generator
// restarts from the seed on each call, so text depends on the seed and the position in the call,
// not on the id: id 10 from chunks(0, 20, 1) and id 10 from chunks(10, 20, 2) are drawn
// separately, which gives the merge test rows to replace.
std::pair<std::vector<retrieval::store::NewChunk>, retrieval::index::Vectors> chunks(std::size_t first, std::size_t n,
                                                                            std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "zeta"};
  std::vector<retrieval::store::NewChunk> list;
  retrieval::index::Vectors vectors;
  for (std::size_t i = first; i < first + n; ++i) {
    retrieval::store::NewChunk c;
    // Tombstones in these tests look rows up by this source and the decimal id, and lexical()
    // turns that id back into a row id, so both have to keep this form.
    c.source = std::string(merge::kSource);
    c.external_id = std::to_string(i);
    c.title = "Title " + std::to_string(i);
    c.headings = {c.title};
    for (int w = 0; w < 5; ++w) c.content += std::string(words[rng() % 6]) + " ";
    c.attributes = {{"lang", {i % 2 ? "en" : "de"}}};
    // Author and time are set on some chunks only, so present and absent values both pass through
    // the format. Of ids 0 to 5, 0 and 3 get an author, and 0 and 4 a time.
    if (i % 3 == 0) c.author = "Ann";
    if (i % 4 == 0) c.updated_at = static_cast<std::int64_t>(i);
    list.push_back(std::move(c));
    vectors.push_back({g(rng), g(rng), g(rng)});
  }
  return {std::move(list), std::move(vectors)};
}

// With n 0 nothing is added but the commit still runs, which yields a committed empty index. The
// commit can't be dropped, because write_packed_index refuses an index without one.
Index built(std::size_t first, std::size_t n, std::uint32_t seed) {
  Index index(config());
  auto [list, vectors] = chunks(first, n, seed);
  if (n) {
    EXPECT_TRUE(index.add(std::move(list), vectors));
  }
  index.commit();
  return index;
}

Bytes packed(const Index& index) {
  Bytes b;
  auto r = write_packed_index(index, b);
  EXPECT_TRUE(r) << (r ? "" : retrieval::text_of(r.error()));
  return b;
}

// Gives "read" on success, so a test can compare outcomes as plain strings and tell success from
// an error text.
std::string read_error(const Bytes& b) {
  auto r = read_packed_index(b);
  return r ? std::string("read") : retrieval::text_of(r.error());
}

// Maps hits from chunk to document to external id to row id. The result is a set, so order and
// repeats don't matter, and the limit of 1000 is far above the chunk counts used here, so nothing
// is cut off.
std::set<std::int64_t> lexical(const Index& index, std::string_view word) {
  auto found = index.search_branches(word, {}, index.compile({}), 1000, std::nullopt, retrieval::index::Branches::LexicalOnly);
  EXPECT_TRUE(found);
  std::set<std::int64_t> out;
  for (const auto& h : found->hits) {
    out.insert(*merge::row_id_of(index.store().documents[index.store().chunks[h.chunk].document].external_id));
  }
  return out;
}

TEST(PackedIndex, RoundTripsEveryPart) {
  Index index = built(0, 40, 7);
  // A tombstone and a later append put the index in a state that a plain build doesn't reach, so
  // the round trip covers deleted rows and late terms too.
  index.tombstone(merge::kSource, "3");
  auto [more, vectors] = chunks(40, 5, 9);
  ASSERT_TRUE(index.append(std::move(more), vectors));  // terms added after the build
  const Bytes first = packed(index);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 8), "QUORVANX");
  auto back = read_packed_index(first);
  ASSERT_TRUE(back) << retrieval::text_of(back.error());
  EXPECT_EQ(back->config(), index.config());
  EXPECT_EQ(back->store().documents, index.store().documents);
  EXPECT_EQ(back->store().chunks, index.store().chunks);
  EXPECT_EQ(back->store().attribute_pairs, index.store().attribute_pairs);
  EXPECT_TRUE(std::ranges::equal(back->vectors().memory_values(), index.vectors().memory_values()));
  EXPECT_EQ(back->graph()->levels(), index.graph()->levels());
  EXPECT_EQ(back->graph()->entry(), index.graph()->entry());
  EXPECT_EQ(back->graph()->copy_layers(), index.graph()->copy_layers());
  EXPECT_EQ(back->lexical()->postings.term_count(), index.lexical()->postings.term_count());
  // Written again, the read index gives the same bytes: one sorted term list.
  EXPECT_EQ(packed(*back), first);
  EXPECT_EQ(lexical(*back, "alpha"), lexical(index, "alpha"));

  // The old magic reads too.
  Bytes old = first;
  // Both magics are eight bytes long, so the offsets of what follows stay the same.
  std::copy_n("TAVRINIX", 8, old.begin());
  EXPECT_EQ(read_error(old), "read");
}

// A committed index without chunks can be saved and read back, while one that was never committed
// is refused, even though both hold no rows.
TEST(PackedIndex, AnEmptyIndexAndAnUncommittedOne) {
  const Bytes empty = packed(built(0, 0, 1));
  auto back = read_packed_index(empty);
  ASSERT_TRUE(back) << retrieval::text_of(back.error());
  EXPECT_EQ(back->store().chunk_count(), 0u);
  Index raw(config());
  Bytes b;
  auto r = write_packed_index(raw, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(retrieval::text_of(r.error()), "commit the index before saving it");
}

// The offsets used here follow the layout: magic at 0, version at 8, a section byte at 12, the
// config length at 13 and the config itself at 21. Later sections are found by adding up lengths.
TEST(PackedIndex, RefusesDamagedBytes) {
  const Bytes good = packed(built(0, 6, 3));
  // Works on a new copy of the good bytes per call, so one damaged field never carries over into
  // the next check.
  const auto with = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    Bytes b = good;
    bytes::store_le(b.data() + at, width, v);
    return read_error(b);
  };
  // Five bytes end inside the eight-byte magic. Comparing rfind(prefix, 0) with 0 is a starts-with
  // test, which leaves the rest of the message free.
  EXPECT_EQ(read_error(Bytes(good.begin(), good.begin() + 5)).rfind("reading the file header", 0), 0u);
  EXPECT_EQ(with(0, 8, 0x4141414141414141ULL), "not an quorvandel index file");
  EXPECT_EQ(with(8, 4, 2), "index was written by format version 2, this build reads version 3");
  EXPECT_EQ(with(8, 4, 4), "index was written by format version 4, this build reads version 3");
  EXPECT_EQ(with(12, 1, 5), "index file holds the wrong section");
  // The limit is 2^36 bytes, so one more is 68719476737 and is refused by its size alone.
  EXPECT_EQ(with(13, 8, kMaxSectionLength + 1),
            "index section claims 68719476737 bytes, which is not a length this build reads");
  // The limit itself is an allowed length, so this read gets further and fails because the data
  // ends first.
  EXPECT_EQ(with(13, 8, kMaxSectionLength).rfind("reading a section", 0), 0u);
  // Seventeen bytes leave four of the eight length bytes that start at 13.
  EXPECT_EQ(read_error(Bytes(good.begin(), good.begin() + 17)).rfind("reading a section length", 0), 0u);

  // A count of 2^60 in the store's document list fails at the end of the data.
  const std::uint64_t config_length = bytes::load_le(good.data() + 13, 8);
  // Skips the config length and data, then the store's own length. A config of 100 bytes puts the
  // store data at 13 + 8 + 100 + 8 = 129.
  const std::size_t store_at = 13 + 8 + static_cast<std::size_t>(config_length) + 8;
  EXPECT_EQ(with(store_at, 8, std::uint64_t{1} << 60).rfind("reading the store", 0), 0u);
  // A vectors section of width 0.
  const std::uint64_t store_length = bytes::load_le(good.data() + store_at - 8, 8);
  // The eight bytes just before a section's data hold its length, so the same step leads from the
  // store to the vectors.
  const std::size_t vectors_at = store_at + static_cast<std::size_t>(store_length) + 8;
  EXPECT_EQ(with(vectors_at, 4, 0), "a vectors section of width 0 cannot hold a vector set");
  // The field after the width claims far more than six vectors can back. The check pins the
  // refusal, not its wording.
  EXPECT_NE(with(vectors_at + 4, 4, 1u << 30), "read");
}

// The bytes handed over in runs of `run` bytes (the last one shorter), after
// `restarted` bytes of a read that started over.
GenerationBytes streamed(const Bytes& b, std::size_t run, std::size_t restarted = 0, std::size_t room_for = 0) {
  // The run must not be 0, or the loop below would never advance. Ten bytes in runs of 4 arrive as
  // 4, 4 and 2.
  GenerationBytes g(room_for);
  // The announced size is seven bytes above the real one, so the reader is given an upper bound
  // and not the exact length.
  g.expect_at_most(b.size() + 7);
  // With restarted 0 this hands over an empty run, which has to be accepted. The min keeps the
  // span within the data.
  EXPECT_TRUE(g.take(std::span(b).first(std::min(restarted, b.size()))));
  if (restarted) g.restart();
  for (std::size_t at = 0; at < b.size(); at += run) {
    EXPECT_TRUE(g.take(std::span(b).subspan(at, std::min(run, b.size() - at))));
  }
  return g;
}

// Uses the same strings as read_error(), so the two ways of reading can be compared directly.
std::string streamed_error(const Bytes& b, std::size_t run) {
  auto r = streamed(b, run).read_index();
  return r ? std::string("read") : retrieval::text_of(r.error());
}

// A generation read as its pieces arrive, its vectors set apart on the way,
// is the index a read of the whole bytes gives, however the runs split the
// sections and the values (a value split between two runs included), and
// damaged or cut-short bytes give the whole read's error.
TEST(PackedIndex, ReadAsItArrivesIsTheWholeRead) {
  Index index = built(0, 40, 7);
  index.tombstone(merge::kSource, "3");
  const Bytes good = packed(index);
  // Runs of 1, 3 and 7 bytes cut through four-byte floats and eight-byte lengths, and the last
  // size delivers everything at once. The run of 7 also starts over after half the bytes, which
  // shows that nothing of the dropped read remains.
  for (std::size_t run : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, good.size()}) {
    SCOPED_TRACE(run);
    GenerationBytes g = streamed(good, run, run == 7 ? good.size() / 2 : 0, 100);
    EXPECT_FALSE(g.is_segment_delta());
    auto back = g.read_index();
    ASSERT_TRUE(back) << retrieval::text_of(back.error());
    EXPECT_EQ(packed(*back), good);
    EXPECT_EQ(lexical(*back, "alpha"), lexical(index, "alpha"));
  }

  const std::uint64_t config_length = bytes::load_le(good.data() + 13, 8);
  const std::size_t store_at = 13 + 8 + static_cast<std::size_t>(config_length) + 8;
  const std::size_t vectors_at = store_at + static_cast<std::size_t>(bytes::load_le(good.data() + store_at - 8, 8)) + 8;
  // No 8 is added here, unlike above, so this points at the graph section's length field and not
  // at its data.
  const std::size_t graph_at = vectors_at + static_cast<std::size_t>(bytes::load_le(good.data() + vectors_at - 8, 8));
  std::vector<Bytes> damaged;
  // The cuts fall in the magic, the config length, the store, the vectors (twice) and the graph's
  // length; the last one drops just the final byte.
  for (std::size_t cut : {std::size_t{5}, std::size_t{17}, store_at + 3, vectors_at + 5, vectors_at + 30, graph_at + 4,
                          good.size() - 1}) {
    damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  const auto with = [&](std::size_t at, std::size_t width, std::uint64_t v) {
    Bytes b = good;
    bytes::store_le(b.data() + at, width, v);
    damaged.push_back(std::move(b));
  };
  with(0, 8, 0x4141414141414141ULL);
  with(12, 1, 5);
  with(13, 8, kMaxSectionLength + 1);
  with(store_at, 8, std::uint64_t{1} << 60);
  // A vectors section of four bytes has room for its width and nothing after it.
  with(vectors_at - 8, 8, 4);
  with(vectors_at, 4, 0);
  with(vectors_at + 4, 4, 1u << 30);
  with(graph_at, 8, kMaxSectionLength);
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    // The whole read sets the expected text, so a reworded error doesn't break this test, but an
    // error found in a different order by the streamed read does.
    const std::string whole = read_error(damaged[i]);
    EXPECT_NE(whole, "read");
    for (std::size_t run : {std::size_t{3}, std::size_t{1024}}) EXPECT_EQ(streamed_error(damaged[i], run), whole);
  }

  // A segment delta's bytes are kept as they came.
  Bytes delta;
  write_segment_delta(delta, 1, {}, graph_recording(index, 0), std::nullopt, std::nullopt);
  GenerationBytes g = streamed(delta, 5);
  EXPECT_TRUE(g.is_segment_delta());
  EXPECT_TRUE(std::ranges::equal(g.bytes(), delta));
}

// A merge spread over two steps, each stored as a segment delta and replayed,
// gives the index a merge in one step gives; the graph recording carries the
// graph's layer count, so every replayed step applies.
TEST(PackedIndex, AMergeInStepsReplaysToTheOneStepMerge) {
  // The ids are 0 to 19, 10 to 29 and 25 to 39. The overlaps, 10 to 19 and 25 to 29, make the
  // folds replace rows as well as add them.
  const Index s1 = built(0, 20, 1), s2 = built(10, 20, 2), s3 = built(25, 15, 3);
  // Reading packed bytes gives a separate index to fold into, and s1 stays unchanged as the base
  // for the stepped merge.
  Index one = *read_packed_index(packed(s1));
  ASSERT_TRUE(merge::fold_segment(one, s2, {2, 4}));
  ASSERT_TRUE(merge::fold_segment(one, s3, {}));

  const Bytes base = packed(s1);
  Index acc = *read_packed_index(base);
  // The node count has to be taken before the fold, because the graph recording is asked for
  // relative to it. Recording must also start first, or the fold's lexical changes would not be
  // there to drain.
  std::size_t nodes = acc.graph()->node_count();
  acc.start_recording();
  auto r2 = merge::fold_segment_recording(acc, s2, {2, 4});
  ASSERT_TRUE(r2);
  Bytes step1;
  write_segment_delta(step1, 1, {{r2->upserted, r2->tombstoned}}, graph_recording(acc, nodes),
                      acc.drain_lexical_recording(), std::nullopt);
  EXPECT_GT(graph_recording(acc, 0).layers, 0u);

  const auto replay = [&](Index index, const Bytes& delta) -> Index {
    auto parsed = retrieval::persist::parse_segment_delta(delta);
    EXPECT_TRUE(parsed) << retrieval::text_of(parsed.error());
    auto applied = retrieval::persist::apply_segment_delta(std::move(index), *parsed);
    EXPECT_TRUE(applied) << retrieval::text_of(applied.error());
    return std::move(*applied);
  };
  // The second step continues from the replayed index and not from acc, so it builds on what the
  // stored base and delta alone can give.
  Index resumed = replay(*read_packed_index(base), step1);
  nodes = resumed.graph()->node_count();
  resumed.start_recording();
  auto r3 = merge::fold_segment_recording(resumed, s3, {});
  ASSERT_TRUE(r3);
  Bytes step2;
  write_segment_delta(step2, 2, {{r3->upserted, r3->tombstoned}}, graph_recording(resumed, nodes),
                      resumed.drain_lexical_recording(),
                      std::pair{std::uint64_t{resumed.store().chunk_count()}, std::uint64_t{resumed.store().document_count()}});
  // Starts again from the base and applies both deltas in order, since the second was recorded on
  // top of the first.
  Index stepped = replay(replay(*read_packed_index(base), step1), step2);

  EXPECT_EQ(merge::live_ids_of(stepped), merge::live_ids_of(one));
  EXPECT_EQ(stepped.store().chunk_count(), one.store().chunk_count());
  for (const char* word : {"alpha", "beta", "omega"}) EXPECT_EQ(lexical(stepped, word), lexical(one, word));
  EXPECT_EQ(stepped.graph()->node_count(), one.graph()->node_count());
  auto parsed = retrieval::persist::parse_segment_delta(step2);
  // The number given to write_segment_delta comes back as the base, and totals are present only in
  // the delta that was written with a pair of counts.
  EXPECT_EQ(parsed->base, 2u);
  EXPECT_TRUE(parsed->totals);
  EXPECT_FALSE(retrieval::persist::parse_segment_delta(step1)->totals);
}

}  // namespace
}  // namespace qv::search
