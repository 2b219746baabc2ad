/*
 * Exercises the on-disk form of a retrieval index: the file header, the JSON config, the numbered
 * generation directories and single file bodies. Indexes built in memory go through the writers,
 * then either back through the readers for comparison or into read_file, where exact bytes and
 * offsets are checked. Tables of damaged input pin the error texts. In the directory tests the
 * steps share one Dir and build on each other: the `current` pointer, the generations present and
 * earlier damage carry over, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "retrieval/persist/directory.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"
#include "retrieval/persist/saved_config.h"
#include "retrieval/tests/test_index.h"
#include "vfs/os.h"
#include "vfs/testing/test_support.h"

namespace qv::retrieval {
namespace {

using persist::SavedConfig;
using persist::SectionKind;

// Gives 13 bytes: eight of magic, the version with its low byte first, then the section kind.
// Version 3 becomes 03 00 00 00. Eight characters are copied whatever the string's length, so
// `magic` must have at least that many.
std::vector<std::uint8_t> header(const char* magic, std::uint32_t version, std::uint8_t kind) {
  std::vector<std::uint8_t> h(magic, magic + 8);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  h.push_back(kind);
  return h;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the whole file. NUL bytes inside the string survive, and the stream closes on return,
// so the next call reads the new contents. The directory must exist already.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

TEST(IndexFileHeader, Checks) {
  auto ok = header("TAVRINIX", 3, 2);
  EXPECT_TRUE(persist::read_header(ok, SectionKind::Vectors));
  // The expected texts show the order of the checks: with version 2 and kind 9 both unacceptable,
  // the version is reported. A cut inside the eight magic bytes carries the "reading the file
  // header" prefix; a cut at 8 or 12 bytes gives the bare message.
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {header("QUORVANX", 2, 9), "index was written by format version 2, this build reads version 3"},
      {header("QUORVANX", 3, 1), "index file holds the wrong section"},
      {header("NOTMAGIC", 3, 2), "not an quorvandel index file"},
      {std::vector<std::uint8_t>(ok.begin(), ok.begin() + 8), "failed to fill whole buffer"},
      {std::vector<std::uint8_t>(ok.begin(), ok.begin() + 7), "reading the file header: failed to fill whole buffer"},
      {std::vector<std::uint8_t>(ok.begin(), ok.begin() + 12), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = persist::read_header(c.bytes, SectionKind::Vectors);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SavedConfig, WritesAndReads) {
  auto defaults = index::IndexConfig::defaults();
  const std::string json = SavedConfig::from(defaults).to_json();
  EXPECT_NE(json.find("\"fusion\":{\"method\":\"minmax\",\"vector_weight\":0.35,\"rrf_k\":0.0}"), std::string::npos);
  EXPECT_EQ(json.find(' '), std::string::npos);
  EXPECT_EQ(json.find("\"dims\":768,"), 1u);
  EXPECT_TRUE(json.ends_with("\"mmr_lambda\":1.0,\"resident_vectors\":false,\"metric\":\"cosine\"}")) << json;
  EXPECT_EQ(*SavedConfig::deserialize(json)->to_config(), defaults);
  auto rrf = defaults;
  rrf.fusion = rank::Fusion::rrf(60);
  // The largest u64 catches a seed read by way of a double, which would round it to 2^64.
  rrf.hnsw.seed = UINT64_MAX;
  rrf.metric = distance::Metric::L2;
  const auto saved = SavedConfig::from(rrf);
  // The parameter that rrf doesn't use is saved as zero, just as minmax above saves rrf_k as 0.0.
  EXPECT_EQ(saved.fusion.vector_weight, 0.0f);
  EXPECT_EQ(saved.fusion.rrf_k, 60.0f);
  EXPECT_EQ(*SavedConfig::deserialize(saved.to_json())->to_config(), rrf);

  // Edits the first occurrence in a copy of the default text. ASSERT can't be used in a lambda
  // that returns a value, so after a missing `from` is recorded, replace() throws out_of_range for
  // npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string j = json;
    auto at = j.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return j.replace(at, from.size(), to);
  };
  // Integer fields refuse 768.0, while float fields take 3 and 3.0e0. With `dims` and `quantized`
  // both gone, `dims` is reported. Unknown keys are skipped with all they nest, and the last two
  // fields may be absent. Metric names are trimmed but case-sensitive; fusion names aren't
  // trimmed, so " rrf" is unknown.
  struct Case {
    std::string text;
    const char* message;  // null: reads
  } cases[] = {
      {with("\"dims\":768,", ""), "missing field `dims`"},
      {with("\"dims\":768,\"quantized\":false,", ""), "missing field `dims`"},
      {with("\"dims\":768,", "\"dims\":768,\"dims\":1,"), "duplicate field `dims`"},
      {with("\"dims\":768,", "\"dims\":768.0,"), "invalid type: floating point `768.0`, expected u64"},
      {with("\"hnsw_seed\":1592594996", "\"hnsw_seed\":-1"), "invalid type: integer `-1`, expected u64"},
      {with("\"oversample\":3.0,", "\"oversample\":null,"), "invalid type: null, expected f32"},
      {with("\"oversample\":3.0,", "\"oversample\":3.0e0,"), nullptr},
      {with("\"oversample\":3.0,", "\"oversample\":3,"), nullptr},
      {with("\"dims\":768,", "\"later\":{\"a\":[1,{}]},\"dims\":768,"), nullptr},
      {with(",\"resident_vectors\":false,\"metric\":\"cosine\"", ""), nullptr},
      {with("\"metric\":\"cosine\"", "\"metric\":\"  l2 \""), nullptr},
      {with("\"metric\":\"cosine\"", "\"metric\":\"L2\""), "the saved index names an unknown metric L2"},
      {with("\"metric\":\"cosine\"", "\"metric\":\"Cosine\""), "the saved index names an unknown metric Cosine"},
      {with("\"method\":\"minmax\"", "\"method\":\"RRF\""), "the saved index names an unknown fusion method RRF"},
      {with("\"method\":\"minmax\"", "\"method\":\" rrf\""), "the saved index names an unknown fusion method  rrf"},
      {with("{\"method\":\"minmax\",\"vector_weight\":0.35,\"rrf_k\":0.0}", "[\"tmm\",0.5]"),
       "invalid length 2, expected struct SavedFusion with 3 elements"},
      {with("{\"method\":\"minmax\",\"vector_weight\":0.35,\"rrf_k\":0.0}", "[\"tmm\",0.5,7]"), nullptr},
  };
  for (const auto& c : cases) {
    auto r = SavedConfig::deserialize(c.text);
    // A text can fail at two points: deserialize refuses missing fields, wrong types and lengths,
    // and to_config refuses unknown names. "L2" passes the first and fails the second. The
    // expected message may come from either.
    if (r) {
      auto cfg = r->to_config();
      if (c.message == nullptr) {
        EXPECT_TRUE(cfg) << c.text;
      } else {
        ASSERT_FALSE(cfg) << c.text;
        EXPECT_EQ(cfg.error().message(), c.message);
      }
    } else {
      ASSERT_NE(c.message, nullptr) << c.text << ": " << r.error().message();
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(SavedConfig::deserialize(with("\"metric\":\"cosine\"", "\"metric\":\"  l2 \""))->to_config()->metric,
            distance::Metric::L2);
  // A nested struct may be an array too, in the order method, vector_weight, rrf_k. The 7 leaves
  // no trace: the result equals tmm(0.5).
  auto tmm = SavedConfig::deserialize(with("{\"method\":\"minmax\",\"vector_weight\":0.35,\"rrf_k\":0.0}", "[\"tmm\",0.5,7]"));
  EXPECT_EQ(tmm->to_config()->fusion, rank::Fusion::tmm(0.5f));

  // The array form: 26, 25 or 24 values; fewer is an invalid length.
  std::string array = "[768,false,3,50,2,false,16,64,64,1,1000,1,true,4,[\"rrf\",0,60],3,1,false,0.75,6,0,true,"
                      "[0.35,0.1,0.1,0.1,0.1,0.05,0.95],1";
  // These 24 values stop before resident_vectors and metric, which fall back to false and cosine.
  auto from_array = SavedConfig::deserialize(array + "]");
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_FALSE(from_array->resident_vectors);
  EXPECT_EQ(from_array->to_config()->metric, distance::Metric::Cosine);
  EXPECT_TRUE(SavedConfig::deserialize(array + ",true,\"l2\"]"));
  // The last comma stands before the final 1, after the nested arrays, so cutting there leaves 23
  // values.
  auto short_array = SavedConfig::deserialize(array.substr(0, array.rfind(',')) + "]");
  EXPECT_EQ(short_array.error().message(), "invalid length 23, expected struct SavedConfig with 26 elements");
  // Not finite: written as null, which cannot be read back.
  auto nan = defaults;
  nan.oversample = NAN;
  EXPECT_NE(SavedConfig::from(nan).to_json().find("\"oversample\":null"), std::string::npos);
  EXPECT_FALSE(SavedConfig::deserialize(SavedConfig::from(nan).to_json()));
  // Nesting deeper than 128 levels.
  EXPECT_FALSE(SavedConfig::deserialize(std::string(200, '[') + std::string(200, ']')));
}

// Offers two routes to one directory: index_dir() for the code under test, through the vfs, and
// path() for standard streams, with which a test inspects or damages files. Nothing here creates
// a/index; the first save does, or the test itself.
struct Dir {
  vfs_test::TempDir tmp;
  OsVfs vfs;
  DbPath index_dir() const { return tmp.path().join("a/index"); }
  std::string path(const std::string& rel) const { return tmp.str() + "/a/index/" + rel; }
};

TEST(IndexDirectory, SaveLoadAndGenerations) {
  Dir d;
  index::Index idx = test::committed(30);
  ASSERT_TRUE(persist::save(d.vfs, idx, d.index_dir()));
  EXPECT_EQ(read_file(d.path("current")), "g000000000001");
  EXPECT_TRUE(persist::is_readable(d.vfs, d.index_dir()));
  auto loaded = persist::load(d.vfs, d.index_dir());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // A plain load leaves vectors and text in their files, so the index goes on depending on
  // generation 1 after load returns, also while it is being saved again below.
  EXPECT_FALSE(loaded->vectors().is_resident());
  EXPECT_FALSE(loaded->store().text.is_resident());
  EXPECT_EQ(loaded->config(), idx.config());
  EXPECT_EQ(loaded->store().documents, idx.store().documents);
  EXPECT_EQ(loaded->store().chunks, idx.store().chunks);
  for (std::uint32_t i = 0; i < 30; ++i) {
    EXPECT_EQ(loaded->store().content(i), idx.store().content(i));
    EXPECT_EQ(loaded->vectors().copy_of(i), idx.vectors().copy_of(i));
  }
  EXPECT_EQ(loaded->graph()->copy_layers(), idx.graph()->copy_layers());
  EXPECT_EQ(loaded->graph()->levels(), idx.graph()->levels());
  EXPECT_EQ(loaded->lexical()->positions, idx.lexical()->positions);
  auto f = loaded->compile({});
  EXPECT_EQ(*loaded->search_branches("alpha beta", idx.vectors().copy_of(3), f, 5, std::nullopt, index::Branches::Both)
                 ->hits.data(),
            *idx.search_branches("alpha beta", idx.vectors().copy_of(3), idx.compile({}), 5, std::nullopt,
                                 index::Branches::Both)
                 ->hits.data());
  EXPECT_TRUE(persist::load_with(d.vfs, d.index_dir(), true)->vectors().is_resident());

  // Saving the loaded index writes the same files.
  ASSERT_TRUE(persist::save(d.vfs, *loaded, d.index_dir()));
  // Both generations exist because a save keeps the one that was current before it. Equal bytes
  // show that the output doesn't depend on whether the contents came from memory or from files.
  for (const char* name : {"store.bin", "vectors.bin", "config.bin", "graph.bin", "lexical.bin"}) {
    EXPECT_EQ(read_file(d.path(std::string("g000000000001/") + name)),
              read_file(d.path(std::string("g000000000002/") + name)))
        << name;
  }
  // With 5, 6 and 7 present and 7 current, a save writes 8 and keeps 7 and 8.
  write_file(d.path("current"), "g7\n");
  // Empty directories are enough, as generations are listed by name. The save takes current plus
  // one, 7 + 1 = 8, and removes 1, 2, 5 and 6.
  for (int g : {5, 6, 7}) std::filesystem::create_directories(d.path(persist::generation_name(g)));
  ASSERT_TRUE(persist::save(d.vfs, idx, d.index_dir()));
  EXPECT_EQ(persist::list_generations(d.vfs, d.index_dir()), (std::vector<std::uint64_t>{7, 8}));
  // A stray generation above the published one is never removed, nor the published one.
  write_file(d.path("current"), "g000000000003");
  // Writes 4 although 8 exists: numbering follows the pointer, not the highest directory.
  // Generation 3 has no directory, so the list starts at 4.
  ASSERT_TRUE(persist::save(d.vfs, idx, d.index_dir()));
  EXPECT_EQ(persist::read_current(d.vfs, d.index_dir()), 4u);
  EXPECT_EQ(persist::list_generations(d.vfs, d.index_dir()), (std::vector<std::uint64_t>{4, 7, 8}));

  // An uncommitted index fails at graph.bin and leaves current alone.
  index::Index building(test::config());
  auto [list, vecs] = test::chunks(3, 4, 2);
  ASSERT_TRUE(building.add(std::move(list), vecs));
  auto refused = persist::save(d.vfs, building, d.index_dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "commit the index before saving it");
  // The pointer is what publishes a generation. As it still names 4, the load that follows isn't
  // affected by the failed save.
  EXPECT_EQ(persist::read_current(d.vfs, d.index_dir()), 4u);
  EXPECT_TRUE(persist::load(d.vfs, d.index_dir()));
}

TEST(IndexDirectory, DamageAndMissingGenerations) {
  Dir d;
  index::Index idx = test::committed(12);
  ASSERT_TRUE(persist::save(d.vfs, idx, d.index_dir()));
  // Surrounding whitespace and a plus sign are accepted, but the letter g and a digit are
  // required. 18446744073709551616 is 2^64, one more than a u64 holds, and gives no number instead
  // of wrapping to 0.
  struct Name {
    const char* text;
    std::optional<std::uint64_t> n;
  } names[] = {{"g42\n", 42}, {"  g+7 ", 7}, {"42", std::nullopt}, {"gx", std::nullopt}, {"g", std::nullopt},
               {"g18446744073709551616", std::nullopt}};
  for (const auto& n : names) {
    write_file(d.path("current"), n.text);
    EXPECT_EQ(persist::read_current(d.vfs, d.index_dir()), n.n) << n.text;
  }
  write_file(d.path("current"), "gx");
  auto none = persist::load(d.vfs, d.index_dir());
  EXPECT_EQ(none.error().message(), d.index_dir().display() + " holds no index: there is no current generation pointer");
  EXPECT_FALSE(persist::is_readable(d.vfs, d.index_dir()));
  write_file(d.path("current"), "g000000000001");

  // A loaded index whose vectors file was cut short cannot be saved.
  auto loaded = persist::load_with(d.vfs, d.index_dir(), false);
  ASSERT_TRUE(loaded);
  // Cut after loading, so the open index meets the short file during the save. 21 bytes in front
  // plus 5 vectors of four 4-byte floats make 101; all twelve vectors need 213.
  std::filesystem::resize_file(d.path("g000000000001/vectors.bin"), 21 + 4 * 4 * 5);
  auto cut = persist::save(d.vfs, *loaded, d.index_dir());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "the vector file ended before the set did");
  EXPECT_EQ(persist::read_current(d.vfs, d.index_dir()), 1u);

  // Damaged bodies still pass is_readable; a missing file or a wrong magic does not.
  write_file(d.path("g000000000001/graph.bin"), read_file(d.path("g000000000001/graph.bin")).substr(0, 15));
  EXPECT_TRUE(persist::is_readable(d.vfs, d.index_dir()));
  auto bad = persist::load(d.vfs, d.index_dir());
  ASSERT_FALSE(bad);
  std::string lexical = read_file(d.path("g000000000001/lexical.bin"));
  write_file(d.path("g000000000001/lexical.bin"), "QUORVANY" + lexical.substr(8));
  EXPECT_FALSE(persist::is_readable(d.vfs, d.index_dir()));
  std::filesystem::remove_all(d.path("g000000000001"));
  EXPECT_FALSE(persist::is_readable(d.vfs, d.index_dir()));
  // The pointer still names generation 1, so load gets as far as opening a file and reports that,
  // not a missing pointer.
  auto gone = persist::load(d.vfs, d.index_dir());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("Open: "), std::string::npos);
}

TEST(IndexFiles, BodiesAndTheirLimits) {
  Dir d;
  ASSERT_TRUE(d.vfs.create_directory(d.index_dir(), true));
  // An empty store, byte by byte.
  ASSERT_TRUE(persist::write_store(d.vfs, d.index_dir().join("empty.bin"), store::Store{}));
  // The length is explicit because the header contains zero bytes, which would end a C string
  // early. The zeros added next come to 152 bytes, so an empty store takes 165.
  std::string expect(reinterpret_cast<const char*>(header("QUORVANX", 3, 1).data()), 13);
  auto zeros = [](int n) { return std::string(n, '\0'); };
  expect += zeros(8) + zeros(8) + zeros(8) + zeros(8 * 8) + zeros(8) + zeros(8 * 3) + zeros(8) + zeros(8) + zeros(8) +
            zeros(8);
  EXPECT_EQ(read_file(d.path("empty.bin")), expect);

  // Documents without ids or time write 0xFFFFFFFF and the smallest i64, and read back as none.
  store::Store s;
  store::NewChunk c;
  c.source = "s";
  c.external_id = "e";
  c.content = "some text here";
  ASSERT_TRUE(s.add_chunks({c}));
  ASSERT_TRUE(persist::write_store(d.vfs, d.index_dir().join("store.bin"), s));
  const std::string bytes = read_file(d.path("store.bin"));
  // Behind the header and the 8-byte document count, the first document has 4 bytes, then three
  // absent 32-bit ids, then the time at its offset 16. The smallest i64, low byte first, is seven
  // zeros and 0x80.
  EXPECT_EQ(bytes.substr(13 + 8 + 4, 12), std::string(12, '\xff'));
  EXPECT_EQ(bytes.substr(13 + 8 + 16, 8), std::string(7, '\0') + "\x80");
  // Starts reading at byte 13 because the read_*_body functions take the body alone; the header
  // isn't checked on this route.
  auto reopen = [&](const std::string& name) {
    auto file = persist::open_for_reading(d.vfs, d.index_dir().join(name));
    auto in = persist::FileReader::open(*file, 13);
    return std::move(*in);
  };
  auto in = reopen("store.bin");
  auto back = persist::read_store_body(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->documents, s.documents);
  EXPECT_EQ(back->content(0), "some text here");
  // Cut inside the text.
  const std::size_t text_at = bytes.find("some text");
  write_file(d.path("cut.bin"), bytes.substr(0, text_at + 4));
  auto cut_in = reopen("cut.bin");
  EXPECT_EQ(persist::read_store_body(cut_in).error().message(),
            "reading the store: the store claims 14 bytes of text and the file holds 4");
  // A chunk count of 2^40 in a short file.
  std::string huge = bytes.substr(0, 13 + 8 + 49 + 3 * 5);
  huge += std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8) + std::string(100, 'x');
  write_file(d.path("huge.bin"), huge);
  auto huge_in = reopen("huge.bin");
  auto huge_r = persist::read_store_body(huge_in);
  ASSERT_FALSE(huge_r);
  EXPECT_EQ(huge_r.error().extended_code, code::kIoerrShortRead);

  // Vectors of width 0.
  write_file(d.path("v0.bin"), std::string(reinterpret_cast<const char*>(header("QUORVANX", 3, 2).data()), 13) +
                                   std::string(8, '\0'));
  auto v0 = reopen("v0.bin");
  EXPECT_EQ(persist::read_vectors_body(v0, distance::Metric::Cosine, true).error().message(),
            "a vector set needs a positive width");

  // config.bin: trailing whitespace is fine, anything else is not.
  index::Index idx = test::committed(60);
  ASSERT_TRUE(persist::write_config(d.vfs, d.index_dir().join("config.bin"), idx));
  const std::string cfg = read_file(d.path("config.bin"));
  write_file(d.path("c1.bin"), cfg + " \n\r\t");
  auto c1 = reopen("c1.bin");
  EXPECT_TRUE(persist::read_config_body(c1));
  write_file(d.path("c2.bin"), cfg + " x");
  auto c2 = reopen("c2.bin");
  auto c2r = persist::read_config_body(c2);
  ASSERT_FALSE(c2r);
  EXPECT_EQ(c2r.error().message().rfind("reading the config: ", 0), 0u);

  // A lexical index with fresh terms and extra postings: one table in byte order, all flat on reading.
  auto [more, vecs] = test::chunks(1, 4, 3, 60);
  more[0].content = "alpha brandnew";
  ASSERT_TRUE(idx.append(std::move(more), vecs));
  // Guards the setup: without pending postings, the write below would have nothing to merge.
  ASSERT_GT(idx.lexical()->postings.pending_count(), 0u);
  ASSERT_TRUE(persist::write_lexical(d.vfs, d.index_dir().join("lexical.bin"), idx));
  auto lin = reopen("lexical.bin");
  auto lex = persist::read_lexical_body(lin);
  ASSERT_TRUE(lex);
  EXPECT_EQ(lex->postings.pending_count(), 0u);
  EXPECT_EQ(lex->postings.term_count(), idx.lexical()->postings.term_count());
  // Each entry is a term and its list length, in visiting order, so equality covers order and
  // lengths but not the postings inside.
  std::vector<std::string> a, b;
  idx.lexical()->postings.for_each_term([&](std::string_view t, const auto& l) { a.push_back(std::string(t) + ":" + std::to_string(l.size())); });
  lex->postings.for_each_term([&](std::string_view t, const auto& l) { b.push_back(std::string(t) + ":" + std::to_string(l.size())); });
  EXPECT_EQ(a, b);

  // A graph without entry writes 0xFFFFFFFF and reads back with none.
  index::Index empty(test::config());
  empty.commit();
  ASSERT_TRUE(persist::write_graph(d.vfs, d.index_dir().join("graph.bin"), empty));
  // The entry stands 8 bytes behind the 13-byte header, hence offset 21.
  EXPECT_EQ(read_file(d.path("graph.bin")).substr(21, 4), std::string(4, '\xff'));
  auto gin = reopen("graph.bin");
  EXPECT_FALSE(persist::read_graph_body(gin, hnsw::HnswParams{})->entry());
}

}  // namespace
}  // namespace qv::retrieval
