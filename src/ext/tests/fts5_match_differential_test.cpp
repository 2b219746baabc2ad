// MATCH against SQLite 3.53.2: random documents in a two-column fts5 table
// there and in a memory index here, random queries of every shape (phrases,
// prefixes, initial tokens, AND, OR, NOT, implicit AND, groups, NEAR with and
// without a distance, column filters and lists, negated filters), the
// matching rowids compared, and the rowid-only path where it applies.
//
// Deliberate differences, so the queries leave them out:
// - a syntax error here may name another token than SQLite's, whose parser
//   finds some errors a token later or earlier.
// - NEAR here counts overlapping occurrences; the NEAR groups of the
//   queries are made of phrases that cannot overlap.
// - a column filter inside the primary of another is the inner one alone
//   here; SQLite intersects them. Filters here apply to phrases and NEARs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "ext/fts5/bm25.h"
#include "ext/fts5/evaluate.h"
#include "ext/fts5/highlight.h"
#include "ext/testing/fts5_memory_index.h"

namespace qv::vtab::fts5::expr {
namespace {

const std::vector<std::string> kColumns{"title", "body"};
const std::vector<std::string> kWords{"alpha", "alps", "al", "beta", "bet", "gamma", "delta", "ep", "epsilon", "zeta"};

class QueryMaker {
 public:
  QueryMaker(std::mt19937& rng, bool with_near) : rng_(rng), with_near_(with_near) {}

  std::string expression(int depth) {
    std::string out = primary(depth);
    for (int n = pick(3); n > 0; --n) {
      static const char* const kOps[] = {" AND ", " OR ", " NOT ", " "};
      const int op = pick(4);
      out += kOps[op] + primary(depth);
    }
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  const std::string& word() { return kWords[pick(static_cast<int>(kWords.size()))]; }

  std::string phrase(bool allow_initial) {
    std::string out = allow_initial && pick(6) == 0 ? "^" : "";
    switch (pick(3)) {
      case 0: out += word() + (pick(3) == 0 ? "*" : ""); break;
      case 1: out += "\"" + word() + " " + word() + "\"" + (pick(3) == 0 ? "*" : ""); break;
      default: out += word() + " + " + word() + (pick(3) == 0 ? "*" : ""); break;
    }
    return out;
  }

  // A NEAR group of phrases whose occurrences cannot overlap: distinct words,
  // none the beginning of another, and no prefix terms.
  std::string near(int phrases, bool with_distance) {
    static const std::vector<std::string> kApart{"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    std::vector<std::string> words = kApart;
    std::shuffle(words.begin(), words.end(), rng_);
    std::string out = "NEAR(";
    std::size_t next = 0;
    for (int p = 0; p < phrases && next < words.size(); ++p) {
      const int length = 1 + pick(2);
      std::string text;
      for (int k = 0; k < length && next < words.size(); ++k) text += (k ? " " : "") + words[next++];
      out += (p ? " \"" : "\"") + text + "\"";
    }
    if (with_distance) out += ", " + std::to_string(pick(6));
    return out + ")";
  }

  std::string filter() {
    switch (pick(4)) {
      case 0: return "title : ";
      case 1: return "- body : ";
      case 2: return "{body title} : ";
      default: return "-{title} : ";
    }
  }

  std::string primary(int depth) {
    int shape = pick(depth > 0 ? 5 : 4);
    if (!with_near_ && (shape == 0 || shape == 2)) shape = 3;
    switch (shape) {
      case 0: return near(2 + pick(3), pick(2) == 0);
      case 1: return filter() + phrase(true);
      case 2: return filter() + near(2, true);
      case 4: return "(" + expression(depth - 1) + ")";
      default: return phrase(true);
    }
  }

  std::mt19937& rng_;
  bool with_near_;
};

// The same random rows in SQLite's fts5 table t and in a memory index.
struct Tables {
  oracle::Database db;
  tokenize::Tokenizer tokenizer;
  ext::testing::Fts5MemoryIndex index;

  explicit Tables(std::mt19937& rng) {
    EXPECT_TRUE(db.execute("CREATE VIRTUAL TABLE t USING fts5(title, body)").ok());
    std::set<std::int64_t> rowids;
    while (rowids.size() < 60) rowids.insert(static_cast<std::int64_t>(rng() % 400) - 100);
    for (std::int64_t rowid : rowids) {
      std::vector<std::optional<std::string>> cols;
      std::vector<oracle::Cell> cells{oracle::Cell::of_integer(rowid)};
      for (int c = 0; c < 2; ++c) {
        std::string text;
        for (int n = static_cast<int>(rng() % (c == 0 ? 4 : 12)); n > 0; --n) text += kWords[rng() % kWords.size()] + " ";
        if (c == 1) text = "(" + text + ")";  // text before the first token and after the last
        cols.push_back(text);
        cells.push_back(oracle::Cell::of_text(text));
      }
      index.add(rowid, cols, tokenizer);
      EXPECT_TRUE(db.query("INSERT INTO t(rowid, title, body) VALUES (?1, ?2, ?3)", cells).status.ok());
    }
  }
};

TEST(Fts5MatchDifferential, RandomQueriesMatchSqlite) {
  std::mt19937 rng(1219);
  Tables tables(rng);
  auto& db = tables.db;
  auto& tokenizer = tables.tokenizer;
  auto& index = tables.index;
  QueryMaker maker(rng, true);
  int compared = 0;
  int refused = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string text = maker.expression(2);
    const std::vector<oracle::Cell> param{oracle::Cell::of_text(text)};
    const auto theirs = db.query("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", param);
    if (!theirs.status.ok()) {
      // What SQLite refuses (a group followed by a phrase, say) is refused
      // here with the same sentence, the token a syntax error names aside.
      const auto refusal = Query::parse(text, tokenizer, kColumns);
      EXPECT_FALSE(refusal.has_value()) << text;
      const std::string_view kNear = "fts5: syntax error near ";
      if (!refusal.has_value() && theirs.status.message.starts_with(kNear)) {
        EXPECT_TRUE(refusal.error().message().starts_with(kNear)) << text << ": " << refusal.error().message();
      } else if (!refusal.has_value()) {
        EXPECT_EQ(refusal.error().message(), theirs.status.message) << text;
      }
      ++refused;
      continue;
    }
    std::vector<std::int64_t> expected;
    for (const auto& row : theirs.rows) expected.push_back(row[0].integer);
    auto query = Query::parse(text, tokenizer, kColumns);
    ASSERT_TRUE(query.has_value()) << text << ": " << query.error().to_string();
    auto ev = evaluate(*query, index, 2);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->rowids, expected) << text;
    // NEAR groups' hits kept to the occurrences of their matches: the same
    // rows and row counts for bm25, and wherever a phrase counts some of
    // its hits, none that are not hits.
    auto kept = evaluate(*query, index, 2, false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->rowids, expected) << text;
    EXPECT_EQ(kept->matched, ev->matched) << text;
    for (std::size_t i = 0; i < ev->hits.size(); ++i) {
      EXPECT_EQ(kept->phrase_rows[i], ev->hits[i].size()) << text;
      for (const std::int64_t rowid : ev->matched[i]) {
        const auto some = kept->hits[i].columns_of(rowid);
        const auto all = ev->hits[i].columns_of(rowid);
        EXPECT_FALSE(some.empty()) << text;
        for (const ColumnHits& column : some) {
          const auto whole = std::find_if(all.begin(), all.end(), [&](const ColumnHits& c) { return c.column == column.column; });
          ASSERT_NE(whole, all.end()) << text;
          EXPECT_TRUE(std::includes(whole->positions.begin(), whole->positions.end(), column.positions.begin(),
                                    column.positions.end()))
              << text;
        }
      }
    }
    auto fast = evaluate_rows(*query, index, 2);
    ASSERT_TRUE(fast.has_value());
    if (fast->has_value()) {
      EXPECT_EQ(**fast, expected) << text;
    }
    ++compared;
  }
  EXPECT_GT(compared, 1200) << refused << " queries SQLite refused";
}

// bm25 with the default weights and with real ones, for queries without NEAR
// groups (SQLite counts only the phrase instances a NEAR admits) and without
// parenthesised groups: with an OR group under an AND, SQLite leaves out of a
// row's score some phrases that occur in the row inside the matching group
// (not yet understood; seen for (x OR y) AND (z w)).
TEST(Fts5MatchDifferential, Bm25MatchesSqlite) {
  std::mt19937 rng(20261219);
  Tables tables(rng);
  QueryMaker maker(rng, false);
  const std::vector<double> kWeights{2.5, 0.25};
  int compared = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string text = maker.expression(0);
    const std::vector<oracle::Cell> param{oracle::Cell::of_text(text)};
    const auto theirs =
        tables.db.query("SELECT rowid, bm25(t), bm25(t, 2.5, 0.25) FROM t WHERE t MATCH ?1 ORDER BY rowid", param);
    if (!theirs.status.ok()) continue;
    auto query = Query::parse(text, tables.tokenizer, kColumns);
    ASSERT_TRUE(query.has_value()) << text;
    auto ev = evaluate(*query, tables.index, 2);
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(ev->rowids.size(), theirs.rows.size()) << text;
    for (std::size_t i = 0; i < theirs.rows.size(); ++i) {
      const std::int64_t rowid = theirs.rows[i][0].integer;
      const auto sizes = tables.index.sizes(rowid, 2);
      const double plain = bm25::score_row(rowid, ev->hits, ev->matched, query->phrases().size(), tables.index.totals(), sizes, {});
      const double weighted =
          bm25::score_row(rowid, ev->hits, ev->matched, query->phrases().size(), tables.index.totals(), sizes, kWeights);
      EXPECT_NEAR(plain, theirs.rows[i][1].real, 1e-12 * std::abs(theirs.rows[i][1].real)) << text << " row " << rowid;
      EXPECT_NEAR(weighted, theirs.rows[i][2].real, 1e-12 * std::abs(theirs.rows[i][2].real)) << text << " row " << rowid;
    }
    ++compared;
  }
  EXPECT_GT(compared, 450);
}

// highlight of both columns for queries of phrases whose matches cannot
// overlap (distinct words, none the beginning of another), without column
// filters, NEAR groups, initial tokens or NOT: here highlight marks every
// run of tokens matching a phrase, where SQLite marks the phrase instances
// its evaluation found. Phrases of an AND that fails in a row are not
// marked there, as in SQLite.
TEST(Fts5MatchDifferential, HighlightMatchesSqlite) {
  std::mt19937 rng(4711);
  Tables tables(rng);
  static const std::vector<std::string> kApart{"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  static const char* const kJoins[] = {" OR ", " AND ", " "};
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> words = kApart;
    std::shuffle(words.begin(), words.end(), rng);
    std::string text;
    std::size_t next = 0;
    for (int p = 0, n = 1 + static_cast<int>(rng() % 3); p < n; ++p) {
      if (p) text += kJoins[rng() % 3];
      const int length = 1 + static_cast<int>(rng() % 2);
      std::string phrase;
      for (int k = 0; k < length; ++k) phrase += (k ? " " : "") + words[next++];
      text += "\"" + phrase + "\"";
      if (rng() % 4 == 0) text += "*";
    }
    auto query = Query::parse(text, tables.tokenizer, kColumns);
    ASSERT_TRUE(query.has_value()) << text;
    const std::vector<oracle::Cell> param{oracle::Cell::of_text(text)};
    const auto theirs = tables.db.query(
        "SELECT title, body, highlight(t, 0, '[', ']'), highlight(t, 1, '<<', '>>'), rowid,"
        " snippet(t, 1, '[', ']', '...', 64), snippet(t, -1, '[', ']', '...', 4) FROM t WHERE t MATCH ?1",
        param);
    ASSERT_TRUE(theirs.status.ok()) << text << ": " << theirs.status;
    auto ev = evaluate(*query, tables.index, 2);
    ASSERT_TRUE(ev.has_value());
    for (const auto& row : theirs.rows) {
      std::unique_ptr<bool[]> counted(new bool[ev->matched.size()]);
      for (std::size_t i = 0; i < ev->matched.size(); ++i)
        counted[i] = std::binary_search(ev->matched[i].begin(), ev->matched[i].end(), row[4].integer);
      const std::span<const bool> counts(counted.get(), ev->matched.size());
      const std::string_view open[] = {"[", "<<"};
      const std::string_view close[] = {"]", ">>"};
      for (int c = 0; c < 2; ++c) {
        const std::string& column = row[c].bytes;
        const auto spans = tables.tokenizer.spans(column);
        EXPECT_EQ(aux::highlight(column, spans, query->phrases(), counts, open[c], close[c]), row[2 + c].bytes) << text;
      }
      // The whole body, then the best window of four of either column.
      const std::string& body = row[1].bytes;
      const auto body_spans = tables.tokenizer.spans(body);
      EXPECT_EQ(aux::snippet(body, body_spans, query->phrases(), counts, "[", "]", "...", 64, 0), row[5].bytes) << text;
      const auto title_spans = tables.tokenizer.spans(row[0].bytes);
      const aux::SnippetColumn both[] = {{row[0].bytes, title_spans}, {body, body_spans}};
      const aux::SnippetChoice choice = aux::choose_snippet(both, query->phrases(), counts, 4);
      EXPECT_EQ(aux::snippet(both[choice.column].text, both[choice.column].tokens, query->phrases(), counts, "[", "]",
                             "...", 4, choice.start),
                row[6].bytes)
          << text;
    }
    ++compared;
  }
  EXPECT_EQ(compared, 300);
}

}  // namespace
}  // namespace qv::vtab::fts5::expr
