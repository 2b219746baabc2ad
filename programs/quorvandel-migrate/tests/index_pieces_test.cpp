// The index migration's pieces as case tables: probe texts and queries, the
// per-document cap, the stored facet list, the schema, the source-value
// rules and the copy stages' batches and resume points.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "index_copy.h"
#include "index_schema.h"
#include "legacy_values.h"
#include "manifest.h"
#include "ranking_probes.h"
#include "staged_verification.h"
#include "temp_dir.h"

namespace qv::migrate_program {
namespace {

namespace rs = retrieval::store;

// Checks the migration's building blocks without running the whole program: text functions get
// tables of input and expected output, while the copy stages and the reopen work on real
// databases, in memory or in a temporary directory. store_of turns a list of texts into a store;
// per_document neighbours in the list share an external id, so 1 gives each text its own document
// and 0 would divide by zero. The copy test sends documents, chunks and search rows through one
// connection and one manifest, whose progress lines decide where a stage starts.
rs::Store store_of(const std::vector<std::string>& texts, std::size_t per_document = 1) {
  rs::Store store;
  std::vector<rs::NewChunk> chunks;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rs::NewChunk c;
    c.source = "s";
    c.external_id = "d" + std::to_string(i / per_document);
    c.content = texts[i];
    chunks.push_back(std::move(c));
  }
  EXPECT_TRUE(store.add_chunks(std::move(chunks)));
  return store;
}

// Each case fixes one rule: a repeated word is used once ("a a b c" gives "a b c"), a later
// chunk's words can start past its first word and wrap round, blank chunks give no text, equal
// texts are probed once, and eight words are cut to six.
TEST(ProbeTexts, PositionsWordsAndRepeats) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
  };
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("w" + std::to_string(i));
  std::vector<std::string> every_other;
  // Thirty chunks yield twelve texts, taken evenly from the front: w0, w2 and so on to w22, so w24
  // to w29 are not probed.
  for (int i = 0; i <= 22; i += 2) every_other.push_back("w" + std::to_string(i));
  const std::vector<Case> cases = {
      {{"a a b c"}, {"a b c"}},
      {{"x", "y", "one two three"}, {"x", "y", "two three one"}},
      {{"p", "q", "r", "s", "t"}, {"p", "q", "r", "s", "t"}},
      {thirty, every_other},
      {{"   \n", "", "same words", "same words"}, {"same words"}},
      {{"one two three four five six seven eight"}, {"one two three four five six"}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_texts(store_of(c.chunks)), c.texts) << c.chunks.front();
}

TEST(ProbeQueries, StatementCapAndNumbers) {
  // The in-memory database holds no chunk_search table. That is enough for probe_sql, which only
  // builds the statement's text.
  ReopenedTarget target{*connect::Database::open(":memory:"), "chunk_search", 8, true};
  // With the last field true the live filter is left out although the target has a live facet; the
  // next query sets it to false and gets live = '1'. That query also shows that a cap of 0 is
  // raised to k = 1, and that an empty vector and an unset recall drop their conditions.
  EXPECT_EQ(probe_sql(target, {"text", {1.0f}, 1.0f, 50, true}),
            "SELECT rowid, score(chunk_search), confidence(chunk_search), origin(chunk_search) FROM chunk_search "
            "WHERE k = 50 AND chunk_search MATCH ?1 AND vector = ?2 AND recall = 1 ORDER BY rank");
  EXPECT_TRUE(probe_sql(target, {"text", {}, std::nullopt, 0, false}).ends_with("WHERE k = 1 AND chunk_search MATCH ?1 AND live = '1' ORDER BY rank"));
  // Blank text without a vector leaves nothing to search for, so the statement is empty.
  EXPECT_EQ(probe_sql(target, {"  ", {}, std::nullopt, 10, false}), "");
  // Success with no ids shows that the empty query is answered without touching the database,
  // where a statement on the absent table would fail.
  auto none = copy_hit_ids(target, "", {}, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Chunk id to document id: chunks 7, 8 and 9 belong to document 1. Chunk 4 belongs to document
  // 7, a number that is also a chunk id, so mixing up the two kinds of number would change a
  // result below.
  const DocumentMap map = {{7, 1}, {8, 1}, {9, 1}, {3, 2}, {4, 7}};
  struct Cap {
    Ids ids;
    std::size_t cap;
    Ids kept;
  };
  // Order is kept and the surplus of a document is skipped: with cap 2, chunk 9 is the third of
  // document 1 and drops out, while 3 from document 2 still gets in. Cap 0 means no limit per
  // document. The last case has twelve ids of twelve documents and keeps ten, so the list's length
  // is bounded too.
  const std::vector<Cap> caps = {
      {{7, 8, 9, 3}, 2, {7, 8, 3}},
      {{7, 8, 9, 3}, 0, {7, 8, 9, 3}},
      // Chunk 1 is not in the map: it counts under its own number, with document 1.
      {{7, 1, 8}, 2, {7, 1}},
      {{4, 7, 8, 9}, 1, {4, 7}},
      {{20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, 2, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29}},
  };
  for (const auto& c : caps) EXPECT_EQ(cap_per_document(c.ids, map, c.cap), c.kept) << id_list(c.ids);

  // A difference equal to the tick still agrees and twice the tick does not. A NaN score compared
  // with 1 is expected to agree as well.
  const float tick = 0.00001f;
  EXPECT_TRUE(scores_agree(0.0f, tick));
  EXPECT_TRUE(scores_agree(1.0f, std::nanf("")));
  EXPECT_FALSE(scores_agree(0.0f, 0.00002f));
  EXPECT_FALSE(scores_agree(0.25f, 0.24f));
  EXPECT_EQ(float_text(1.0f), "1");
  EXPECT_EQ(float_text(0.25f), "0.25");
  // Small values are written out in plain decimals, without an exponent.
  EXPECT_EQ(float_text(1e-7f), "0.0000001");
  EXPECT_EQ(id_list({}), "[]");
  EXPECT_EQ(id_list({3, 10}), "[3, 10]");
}

TEST(IndexSchema, StatementsFacetsAndOptionErrors) {
  const auto statements = schema_statements(768);
  ASSERT_EQ(statements.size(), 12u);
  EXPECT_EQ(statements[11],
            "CREATE VIRTUAL TABLE chunk_search USING quorvandel_search(content, live FACET, dims = 768, mode = "
            "'exact', compact = 0)");
  // Names are split at commas, trimmed and compared whole and case-sensitively, so "lively" and
  // "Live" do not match; an empty piece between two commas does no harm.
  const std::vector<std::pair<std::string, bool>> facets = {
      {" live , title", true}, {"title,live", true}, {"Live", false}, {"lively", false}, {"", false},
      {"a,,live", true}};
  for (const auto& [text, named] : facets) EXPECT_EQ(facets_include_live(text), named) << text;
  // An error without a detail of its own falls back on the text for its code; the detailed one
  // further down keeps its own text. The code itself is passed on.
  const DbError plain = config_read_error("chunk_search", "dims", DbError(code::kError));
  EXPECT_EQ(plain.detail(), "reading dims out of chunk_search_config: SQL logic error");
  EXPECT_EQ(plain.code(), DbError(code::kError).code());
  const DbError detailed = config_read_error("t", "facets", DbError::detailed(code::kError, "no such table"));
  EXPECT_EQ(detailed.detail(), "reading facets out of t_config: no such table");

  // A failing statement leaves none of the twelve.
  auto db = connect::Database::open(":memory:");
  auto connection = db->connect();
  // This table takes a name the schema needs, so create_schema fails on it.
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE chunk(x)"));
  EXPECT_FALSE(create_schema(connection, 8));
  auto left = connection.query("SELECT name FROM sqlite_schema");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->rows.size(), 1u);  // chunk alone
  // With the clash gone the same connection can create the schema, so the failed attempt left no
  // transaction open. Width 0 is accepted.
  ASSERT_TRUE(connection.execute_batch("DROP TABLE chunk"));
  EXPECT_TRUE(create_schema(connection, 0));
}

// The changes pile up on one store, so the order of the steps matters: each check sees the damage
// done before it.
TEST(LegacyValues, FlagsHeadingsAndOutOfRangeIds) {
  rs::Store store = store_of({"text"});
  store.flag_names = rs::Dictionary::from_values({"a", "b", "c"});
  // Bit n selects name n of the dictionary: bits 0 and 2 are set, which gives "a" and "c".
  store.documents[0].flags = 0b101;
  EXPECT_EQ(document_flags(store, 0), (std::vector<std::string>{"a", "c"}));
  // An id outside its dictionary does not fail the copy: a source becomes empty text, an author
  // becomes no value.
  store.documents[0].source = 99;
  EXPECT_EQ(document_source(store, 0), "");
  store.documents[0].author = 5;
  EXPECT_EQ(document_author(store, 0), std::nullopt);
  EXPECT_EQ(chunk_heading(store, 0), "");
  store.chunks[0].text_end = store.chunks[0].text_start - 1;
  EXPECT_EQ(chunk_content(store, 0), "");
  store.documents[0].deleted = true;
  EXPECT_EQ(chunk_live(store, 0), "0");
  // Document 40 does not exist. The chunk then counts as live, even though document 0, its former
  // owner, is marked deleted.
  store.chunks[0].document = 40;
  EXPECT_EQ(chunk_live(store, 0), "1");
  retrieval::vectors::VectorSet none(8, retrieval::distance::Metric::Cosine);
  EXPECT_EQ(chunk_vector_blob(none, 8, 0), std::nullopt);
  EXPECT_EQ(chunk_vector_blob(none, 0, 0), std::nullopt);
}

class CopyStages : public testing::TempDirTest {};

TEST_F(CopyStages, BatchesOfFiveHundredTwelveAndResumePoints) {
  std::vector<std::string> texts(1300, "word");
  const rs::Store store = store_of(texts);
  auto db = connect::Database::open(":memory:");
  auto connection = db->connect();
  ASSERT_TRUE(create_schema(connection, 0));
  Manifest manifest = Manifest::read(dir_ / "m");
  auto documents = copy_documents(connection, store, manifest);
  ASSERT_TRUE(documents) << documents.error();
  EXPECT_EQ(*documents, 1300u);
  // 1300 records make two full batches of 512 and a rest of 276; each line holds the running
  // total, not the batch's size.
  EXPECT_EQ(manifest.values("copied"), (std::vector<std::string>{"document 512", "document 1024", "document 1300"}));
  // A recorded point past the table's rows is where the stage starts: the
  // larger number counts, not the later line.
  ASSERT_TRUE(manifest.append("copied", "chunk 1024"));
  ASSERT_TRUE(manifest.append("copied", "chunk 512"));
  // The key must match as a whole word: were "chunks 1200" taken for a chunk line, only 100 rows
  // would be copied below.
  ASSERT_TRUE(manifest.append("copied", "chunks 1200"));
  auto chunks = copy_chunks(connection, store, manifest);
  ASSERT_TRUE(chunks) << chunks.error();
  // The result counts the records before the resume point too, although this call inserted only
  // 276.
  EXPECT_EQ(*chunks, 1300u);
  auto copied = connection.query("SELECT id FROM chunk");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->rows.size(), 1300u - 1024u);
  EXPECT_EQ(manifest.values("copied").back(), "chunk 1300");
  // A fully copied stage returns at once, the point above the count unchanged.
  ASSERT_TRUE(manifest.append("copied", "search 5000"));
  retrieval::vectors::VectorSet none(0, retrieval::distance::Metric::Cosine);
  auto searched = copy_search_rows(connection, store, none, 0, manifest);
  ASSERT_TRUE(searched);
  EXPECT_EQ(*searched, 5000u);
  // An empty source opens no transaction and writes no line.
  Manifest empty = Manifest::read(dir_ / "empty");
  const rs::Store nothing;
  auto db2 = connect::Database::open(":memory:");
  auto other = db2->connect();
  ASSERT_TRUE(create_schema(other, 0));
  EXPECT_EQ(*copy_documents(other, nothing, empty), 0u);
  EXPECT_EQ(*copy_chunks(other, nothing, empty), 0u);
  EXPECT_EQ(*copy_search_rows(other, nothing, none, 0, empty), 0u);
  EXPECT_TRUE(empty.lines().empty());
}

}  // namespace
}  // namespace qv::migrate_program

namespace qv::migrate_program {
namespace {

class StagedReopen : public testing::TempDirTest {};

TEST_F(StagedReopen, StoredOptionsAndTheFailureDetail) {
  struct Case {
    std::string config;  // statements that make chunk_search_config
    std::uint64_t dims;
    bool live;
    std::string error;  // the failure's start, when the reopen fails
  };
  // The stored width may be text with blanks around it (' 384 ' reads as 384), while 2.5 is no
  // whole number and reads as 0. A config table without dims means the table is of another kind; a
  // missing config table is a read error.
  const std::vector<Case> cases = {
      {"CREATE TABLE chunk_search_config(k, v); INSERT INTO chunk_search_config VALUES ('dims', ' 384 '), "
       "('facets', 'title, live')",
       384, true, ""},
      {"CREATE TABLE chunk_search_config(k, v); INSERT INTO chunk_search_config VALUES ('dims', 2.5), "
       "('facets', 'Live')",
       0, false, ""},
      {"CREATE TABLE chunk_search_config(k, v); INSERT INTO chunk_search_config VALUES ('facets', 'live')", 0, false,
       "cannot reopen the staged database on the first reopen: chunk_search is not a quorvandel_search table; the "
       "file holds "},
      {"CREATE TABLE other(x)", 0, false,
       "cannot reopen the staged database on the second reopen: reading dims out of chunk_search_config: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir_ / ("staged" + std::to_string(i));
    {
      // The inner block closes the database before reopen_staged opens the same file.
      auto db = connect::Database::open(path.string());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->connect().execute_batch(cases[i].config));
    }
    const std::vector<Check> before = {remote::passed_check("structure.integrity", "fine")};
    // The index picks the wording that the fourth case expects, so that case has to stay at
    // position 3.
    auto target = reopen_staged(path, i == 3 ? "the second reopen" : "the first reopen", before);
    if (cases[i].error.empty()) {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(target->dims, cases[i].dims) << i;
      EXPECT_EQ(target->live, cases[i].live) << i;
      continue;
    }
    ASSERT_FALSE(target) << i;
    // Only the fixed parts are compared: the start, the list of checks passed earlier at the end,
    // and the words between the file's size and its names.
    EXPECT_TRUE(target.error().starts_with(cases[i].error)) << target.error();
    EXPECT_TRUE(target.error().ends_with("; established before it: structure.integrity ok fine")) << target.error();
    EXPECT_NE(target.error().find(" bytes and names "), std::string::npos) << target.error();
  }
}

}  // namespace
}  // namespace qv::migrate_program
