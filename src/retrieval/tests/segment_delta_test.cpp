/*
 * Checks segment deltas, files that carry changes to a saved index as a header followed by parts,
 * each with a kind, a length and a body. Bytes come from the delta writer or are put together by
 * hand, go through parse_segment_delta, and the parsed result is handed to apply_segment_delta
 * together with an index that it consumes. The first test covers parsing and its bounds, the
 * second the rules for applying. The last records a real append, replays it on a second copy of
 * the same base and expects both to save to identical files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "retrieval/persist/directory.h"
#include "retrieval/persist/header.h"
#include "retrieval/persist/segment_delta.h"
#include "retrieval/testing/delta_writer.h"
#include "retrieval/tests/test_index.h"
#include "vfs/os.h"
#include "vfs/testing/test_support.h"

namespace qv::retrieval {
namespace {

using persist::DeltaBatch;
using persist::DeltaPut;
using persist::GraphRecording;
using Bytes = std::vector<std::uint8_t>;

Bytes header_only() {
  Bytes b;
  persist::write_header(b, persist::SectionKind::SegmentDelta);
  return b;
}

Bytes u64le(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// append_part puts a 9-byte head before the body: the kind byte and a u64 length.
Bytes with_part(std::uint8_t kind, const Bytes& body) {
  Bytes b = header_only();
  testing::append_part(b, kind, body);
  return b;
}

// An empty string stands for success, so a malformed case that parsed would fail its comparison
// too.
std::string message(const Bytes& b) {
  auto r = persist::parse_segment_delta(b);
  return r ? std::string() : std::string(r.error().message());
}

TEST(SegmentDelta, ParsesWithEveryBound) {
  auto empty = persist::parse_segment_delta(header_only());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->base);
  EXPECT_TRUE(empty->batches.empty());
  EXPECT_FALSE(empty->graph.entry);
  EXPECT_FALSE(empty->lexical);
  EXPECT_FALSE(empty->totals);

  Bytes h = header_only();
  // Counts are limited to 100000000. One more is called implausible; exactly that many passes the
  // limit and then fails because the body ends. A part's length is checked before its kind: kind 6
  // with 4 bytes present is unrecognised, but kind 6 claiming 100 absent bytes ended early. Totals
  // need two numbers, so a part 5 with one is short. In the UTF-8 case, 0xc3 asks for a
  // continuation byte and 0x28 isn't one.
  struct Case {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {Bytes(h.begin(), h.begin() + 7), "reading the file header: failed to fill whole buffer"},
      {Bytes(h.begin(), h.begin() + 12), "failed to fill whole buffer"},
      {with_part(6, Bytes(4)), "a segment delta holds an unrecognised part 6"},
      {[&] {
         Bytes b = header_only();
         b.push_back(6);
         auto len = u64le(100);
         b.insert(b.end(), len.begin(), len.end());
         return b;
       }(),
       "a segment delta ended before it should have"},
      {[&] {
         Bytes b = header_only();
         b.push_back(1);
         return b;
       }(),
       "a segment delta ended before it should have"},
      {with_part(2, u64le(100000001)), "a segment delta claims an implausible put batch of 100000001"},
      {with_part(2, u64le(100000000)), "a segment delta ended before it should have"},
      {with_part(5, u64le(1)), "a segment delta ended before it should have"},
      {[&] {
         Bytes body = u64le(0);  // no puts
         auto t = u64le(100000001);
         body.insert(body.end(), t.begin(), t.end());
         return with_part(2, body);
       }(),
       "a segment delta claims an implausible tombstone batch of 100000001"},
      {[&] {
         Bytes body = {0xff, 0xff, 0xff, 0xff};
         auto l = u64le(100000001);
         body.insert(body.end(), l.begin(), l.end());
         return with_part(3, body);
       }(),
       "a segment delta claims an implausible layer count of 100000001"},
      {[&] {
         Bytes body = u64le(1);  // one put
         body.insert(body.end(), {2, 0, 0, 0, 0xc3, 0x28});  // a source that is not UTF-8
         return with_part(2, body);
       }(),
       "a segment delta holds text that is not UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.bytes), c.message);

  // A 12-byte base body: the first 8 bytes, the rest skipped; later parts replace earlier ones.
  Bytes base_body = u64le(42);
  base_body.insert(base_body.end(), {9, 9, 9, 9});
  Bytes b = with_part(1, base_body);
  testing::append_part(b, 1, u64le(43));
  Bytes totals = u64le(1);
  auto two = u64le(2);
  totals.insert(totals.end(), two.begin(), two.end());
  testing::append_part(b, 5, totals);
  testing::append_part(b, 5, totals);
  auto parsed = persist::parse_segment_delta(b);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->base, 43u);
  EXPECT_EQ(parsed->totals, std::make_pair(std::uint64_t{1}, std::uint64_t{2}));

  // Presence byte 2 and deleted byte 7 both read as set.
  DeltaPut put;
  put.chunk.source = "s";
  put.chunk.external_id = "e";
  put.chunk.author = "a";
  put.chunk.deleted = true;
  put.vector = {1, 2};
  Bytes one = testing::write_segment_delta(0, {DeltaBatch{{put}, {}}}, {}, std::nullopt, std::nullopt);
  auto round = persist::parse_segment_delta(one);
  ASSERT_TRUE(round);
  ASSERT_EQ(round->batches.size(), 1u);
  EXPECT_EQ(round->batches[0].puts[0].vector, put.vector);
  EXPECT_EQ(round->batches[0].puts[0].chunk.author, "a");
  // Find the presence byte of the author and the deleted byte, and change them.
  // header, part 1, part 2's head, put count, source, id, chunk index, headings, content, title, url, space key
  const std::size_t author_at = 13 + 17 + 9 + 8 + (4 + 1) + (4 + 1) + 4 + 8 + 4 + 4 + 4 + 1;
  // Confirms the offset before the byte is overwritten. If the layout moves, the test stops here
  // instead of changing some other field.
  ASSERT_EQ(one[author_at], 1);
  one[author_at] = 2;
  // before the vector (width and two floats), the tombstone count and the graph part
  const std::size_t deleted_at = one.size() - (9 + 4 + 8 + 8 + 8) - 8 - (8 + 8) - 1;
  ASSERT_EQ(one[deleted_at], 1);
  one[deleted_at] = 7;
  auto changed = persist::parse_segment_delta(one);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->batches[0].puts[0].chunk.author, "a");
  EXPECT_TRUE(changed->batches[0].puts[0].chunk.deleted);
}

DeltaPut put_of(std::string doc, std::string text, std::vector<float> v) {
  DeltaPut p;
  p.chunk.source = "s";
  p.chunk.external_id = std::move(doc);
  p.chunk.content = std::move(text);
  p.vector = std::move(v);
  return p;
}

TEST(SegmentDelta, AppliesPutsTombstonesAndRefusesOversizedTables) {
  index::Index idx = test::committed(10);
  const auto levels = idx.graph()->levels();
  const auto layers = idx.graph()->copy_layers();
  // A delta without parts leaves levels and layers as they were but clears the entry, because the
  // delta's entry replaces the index's even when it is absent. Both copies are taken above, before
  // the index is moved away.
  auto applied = persist::apply_segment_delta(std::move(idx), *persist::parse_segment_delta(header_only()));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->graph()->levels(), levels);
  EXPECT_EQ(applied->graph()->copy_layers(), layers);
  EXPECT_FALSE(applied->graph()->entry());

  persist::SegmentDelta d;
  // Both puts name document "n", so the later one wins. They become chunks 10 and 11 behind the
  // ten already there, each with its own document record, and the first record ends up deleted.
  // The tombstone for "nobody" matches nothing and is no error.
  d.batches.push_back({{put_of("n", "first", {1, 0, 0, 0}), put_of("n", "second", {0, 1, 0, 0})}, {{"s", "nobody"}}});
  auto twice = persist::apply_segment_delta(test::committed(10), d);
  ASSERT_TRUE(twice);
  const auto doc = twice->store_mut().find_document("s", "n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(twice->store().chunks[11].document, *doc);  // the second put's chunk is the live document
  EXPECT_TRUE(twice->store().documents[twice->store().chunks[10].document].deleted);

  persist::SegmentDelta wide;
  // Three floats against a set whose vectors have four.
  wide.batches.push_back({{put_of("w", "x", {1, 2, 3})}, {}});
  EXPECT_EQ(persist::apply_segment_delta(test::committed(10), wide).error().message(),
            "vector width does not match the set");

  persist::SegmentDelta layers_d;
  layers_d.graph.layers = 100000000;
  EXPECT_FALSE(persist::apply_segment_delta(test::committed(10), layers_d));
  persist::SegmentDelta node_d;
  // 4000000000 still fits in 32 bits, so its type doesn't rule it out; it has to be refused as out
  // of place in an index of ten chunks.
  node_d.graph.touched.push_back({0, 4000000000u, {1}});
  EXPECT_FALSE(persist::apply_segment_delta(test::committed(10), node_d));
  persist::SegmentDelta lex_d;
  lex_d.lexical = bm25::LexicalRecording{};
  lex_d.lexical->start = 5;
  lex_d.lexical->end = 4000000000u;
  EXPECT_FALSE(persist::apply_segment_delta(test::committed(10), lex_d));
  lex_d.lexical->end = 10;
  // The range begins at 5, so six entries would reach chunk 10, while the last one is 9. Five
  // entries cover 5 to 9 and are accepted below.
  lex_d.lexical->chunk_terms.assign(6, 1);  // chunks 5..10 of a store of 10
  EXPECT_FALSE(persist::apply_segment_delta(test::committed(10), lex_d));
  lex_d.lexical->chunk_terms.assign(5, 1);
  EXPECT_TRUE(persist::apply_segment_delta(test::committed(10), lex_d));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SegmentDelta, RecordedAppendsReplayToTheSameFiles) {
  vfs_test::TempDir tmp;
  OsVfs vfs;
  // A committed base of 300 chunks, built and extended on four workers.
  auto cfg = test::config(8);
  // One base is saved and then loaded twice, so both sides start from the same graph, whatever
  // order the four workers linked it in.
  cfg.hnsw.build_threads = 4;
  index::Index base(cfg);
  auto [list, vecs] = test::chunks(300, 8, 5);
  ASSERT_TRUE(base.add(std::move(list), vecs));
  base.commit();
  const DbPath dir = tmp.path().join("base");
  ASSERT_TRUE(persist::save(vfs, base, dir));

  auto recorded = persist::load(vfs, dir);
  auto replayed = persist::load(vfs, dir);
  ASSERT_TRUE(recorded && replayed);
  // Has to come before the append, whose lexical changes are drained from the recording
  // afterwards.
  recorded->start_recording();
  // Taken before the append, so that graph_recording can tell the 300 new nodes from the old ones.
  const std::size_t nodes = recorded->graph()->node_count();
  // 300 new chunks, each of a new document.
  auto [more, more_vecs] = test::chunks(300, 8, 6, 300);
  // Ids of their own make these puts additions; an id already in the base would replace a document
  // instead.
  for (std::size_t i = 0; i < more.size(); ++i) more[i].external_id = "new" + std::to_string(i);
  DeltaBatch batch;
  // The batch copies chunks and vectors first, because the append below moves `more` away.
  for (std::size_t i = 0; i < more.size(); ++i) batch.puts.push_back({more[i], more_vecs[i]});
  auto outcome = recorded->append(std::move(more), more_vecs);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->mode, index::AppendMode::Indexed);
  const GraphRecording graph = testing::graph_recording(*recorded, nodes);
  EXPECT_EQ(graph.levels.size(), 300u);
  const auto lexical = recorded->drain_lexical_recording();
  ASSERT_TRUE(lexical);
  // The totals are 300 + 300 = 600 chunks and the document count after the append. The test
  // compares them with the replayed store below.
  const Bytes bytes = testing::write_segment_delta(1, {batch}, graph, lexical,
                                                   std::make_pair(std::uint64_t{600}, recorded->store().document_count()));
  auto delta = persist::parse_segment_delta(bytes);
  ASSERT_TRUE(delta) << delta.error().message();
  auto applied = persist::apply_segment_delta(std::move(*replayed), *delta);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->store().chunk_count(), delta->totals->first);
  EXPECT_EQ(applied->store().document_count(), delta->totals->second);

  const DbPath a = tmp.path().join("a"), b = tmp.path().join("b");
  // Each side gets a fresh directory, so both saves write generation 1 and the files can be
  // compared by name. Byte equality covers the graph and the postings as well as the stored text.
  ASSERT_TRUE(persist::save(vfs, *recorded, a));
  ASSERT_TRUE(persist::save(vfs, *applied, b));
  for (const char* name : {"store.bin", "vectors.bin", "config.bin", "graph.bin", "lexical.bin"}) {
    EXPECT_EQ(read_file(a.join("g000000000001").join(name).bytes()), read_file(b.join("g000000000001").join(name).bytes()))
        << name;
  }
}

}  // namespace
}  // namespace qv::retrieval
