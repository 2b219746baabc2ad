// MATCH evaluation over a memory index: phrases, prefixes, initial tokens,
// column filters, operators, NEAR windows and the fast path.

#include <gtest/gtest.h>

#include "ext/fts5/evaluate.h"
#include "ext/testing/fts5_memory_index.h"

namespace qv::vtab::fts5::expr {
namespace {

using Docs = std::vector<std::pair<std::int64_t, std::vector<std::optional<std::string>>>>;
using Rowids = std::vector<std::int64_t>;

// Builds small memory indexes from literal documents, parses MATCH text against two columns and
// compares the rowids found. Fixture::rows runs the full evaluation and the rowid-only one on the
// same parsed query, so the two must agree wherever the second applies. Tests about hits,
// positions or odd doclists call the evaluator or fill the index directly.
const std::vector<std::string> kColumns{"title", "body"};

struct Fixture {
  tokenize::Tokenizer tokenizer;
  ext::testing::Fts5MemoryIndex index;
  explicit Fixture(const Docs& docs) {
    for (const auto& [rowid, cols] : docs) index.add(rowid, cols, tokenizer);
  }
  // columns is the column count given to evaluation. Parsing still uses kColumns, so a larger
  // count changes which stored columns can match, not which names a filter may use.
  Rowids rows(std::string_view text, std::uint64_t columns = 2) {
    auto q = Query::parse(text, tokenizer, kColumns);
    EXPECT_TRUE(q.has_value()) << text;
    auto ev = evaluate(*q, index, columns);
    EXPECT_TRUE(ev.has_value());
    // A phrase keeps its slot in hits even when it matches nothing, as zz does.
    EXPECT_EQ(ev->hits.size(), q->phrases().size());
    auto fast = evaluate_rows(*q, index, columns);
    EXPECT_TRUE(fast.has_value());
    // An empty optional means the rowid-only path does not apply to this query, so there is
    // nothing to compare.
    if (fast->has_value()) {
      EXPECT_EQ(**fast, ev->rowids) << text;
    }
    return ev->rowids;
  }
  bool fast_applies(std::string_view text) {
    auto q = Query::parse(text, tokenizer, kColumns);
    return evaluate_rows(*q, index, 2)->has_value();
  }
};

TEST(Fts5Evaluate, Shapes) {
  Fixture f({{-5, {"a x", "b"}},
             {1, {"a b", "c"}},
             {2, {"b a", "a a"}},
             {3, {"word world", "wor"}},
             {4, {"x y", "a x b"}},
             {5, {"a b x c", "a b x y c"}}});
  // Rows are expected in ascending rowid order. "a a" asks twice for one word and finds each row
  // holding it, while "a + a" needs two adjacent tokens, as in row 2's body. NEAR measures from
  // the end of a phrase: in row 5's title "a b" ends at 1 and c stands at 3, one token between.
  const struct {
    std::string_view query;
    Rowids rows;
  } kCases[] = {
      {"a AND zz", {}},
      {"a OR zz", {-5, 1, 2, 4, 5}},
      {"a b", {-5, 1, 2, 4, 5}},
      {"a + b", {1, 5}},
      {"a a", {-5, 1, 2, 4, 5}},
      {"a + a", {2}},
      {"wor*", {3}},
      {"^a", {-5, 1, 2, 4, 5}},
      {"^b", {-5, 2}},
      {"^x", {4}},
      {"title : a", {-5, 1, 2, 5}},
      {"body : a", {2, 4, 5}},
      {"-title : a", {2, 4, 5}},
      {"a NOT b", {}},
      {"a NOT title : b", {-5, 4}},
      {"x OR c", {-5, 1, 4, 5}},
      {"NEAR(a b)", {1, 2, 4, 5}},  // -5 holds them in different columns
      {"NEAR(a b, 0)", {1, 2, 5}},
      {"NEAR(a c, 1)", {}},
      {"NEAR(\"a b\" c, 1)", {5}},
      {"NEAR(a)", {-5, 1, 2, 4, 5}},
      {"NEAR(x c, 0)", {5}},
  };
  for (const auto& c : kCases) EXPECT_EQ(f.rows(c.query), c.rows) << c.query;
}

TEST(Fts5Evaluate, NearCountsTheGroupsOwnTokensBetween) {
  // Between the end of a and the start of c stand x x b: three tokens.
  Fixture f({{1, {"a x x b c", ""}}, {2, {"a x b c", ""}}, {3, {"c b x a", ""}}});
  // p is in no row, and one absent phrase empties the whole group.
  EXPECT_EQ(f.rows("NEAR(p a b c, 2)"), Rowids{});
  // Rows 2 and 3 have two tokens between a and c, b included; row 3 shows that order does not
  // matter.
  EXPECT_EQ(f.rows("NEAR(a b c, 2)"), (Rowids{2, 3}));
  EXPECT_EQ(f.rows("NEAR(a b c, 3)"), (Rowids{1, 2, 3}));
}

TEST(Fts5Evaluate, PrefixMergesPositions) {
  Fixture f({{1, {"world x word", ""}}});
  auto q = Query::parse("wor*", f.tokenizer, kColumns);
  auto ev = evaluate(*q, f.index, 2);
  ASSERT_TRUE(ev.has_value());
  ASSERT_EQ(ev->hits[0].columns_of(1).size(), 1u);
  // world at 0 and word at 2 are separate terms, merged into one sorted list for the column.
  EXPECT_EQ(ev->hits[0].columns_of(1)[0].positions, (std::vector<std::uint32_t>{0, 2}));
}

TEST(Fts5Evaluate, ColumnsBeyondTheTable) {
  // A doclist naming column 70 (and 5 of a 2-column table) gives no hit.
  Fixture f({});
  f.index.put("a", index::encode_doclist(std::vector<index::DoclistEntry>{{1, {{70, {0}}}}, {2, {{5, {1}}}}}));
  f.index.put("b", index::encode_doclist(std::vector<index::DoclistEntry>{{1, {{70, {1}}}}}));
  EXPECT_EQ(f.rows("a"), Rowids{});
  EXPECT_EQ(f.rows("a", 100), (Rowids{1, 2}));
  EXPECT_EQ(f.rows("NEAR(a b)", 100), Rowids{});
}

TEST(Fts5Evaluate, HitsForEveryPhrase) {
  Fixture f({{1, {"a", "b"}}, {2, {"c", ""}}});
  auto q = Query::parse("a NOT b OR c", f.tokenizer, kColumns);
  auto ev = evaluate(*q, f.index, 2);
  ASSERT_TRUE(ev.has_value());
  // Row 1 holds b as well as a, so a NOT b fails there; row 2 comes from c.
  EXPECT_EQ(ev->rowids, Rowids{2});
  ASSERT_EQ(ev->hits.size(), 3u);
  EXPECT_EQ(ev->hits[1].size(), 1u);  // b's hits, though NOT removes its row
}

TEST(Fts5Evaluate, FastPathApplies) {
  Fixture f({{1, {"a", "b"}}});
  // One phrase of several tokens, one initial token or one NEAR rules out the path for the whole
  // query, even on one side of an OR.
  for (std::string_view q : {"a + b", "^a", "\"a b\"", "NEAR(a b)", "a OR NEAR(b)"}) EXPECT_FALSE(f.fast_applies(q)) << q;
  for (std::string_view q : {"a OR b*", "title : a NOT b"}) EXPECT_TRUE(f.fast_applies(q)) << q;
}

TEST(Fts5Evaluate, DamagedDoclistsReadAsFarAsIntact) {
  Fixture f({});
  ByteVec d = index::encode_doclist(std::vector<index::DoclistEntry>{{3, {{0, {0}}}}, {8, {{1, {2}}}}});
  d.push_back(0x05);  // a third entry cut after its rowid
  d.push_back(0xFF);
  f.index.put("a", d);
  EXPECT_EQ(f.rows("a"), (Rowids{3, 8}));
}

TEST(Fts5Evaluate, LongChains) {
  Fixture f({{1, {"a", "b"}}, {2, {"c", ""}}});
  std::string text = "zz";
  // Gives 100,001 operands in one chain; code that recursed once per operator could exhaust the
  // stack here.
  for (int i = 0; i < 100'000; ++i) text += i % 2 ? " OR a" : " OR c";
  EXPECT_EQ(f.rows(text), (Rowids{1, 2}));
}

}  // namespace
}  // namespace qv::vtab::fts5::expr
