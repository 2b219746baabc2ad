// The full-text query benchmark's shapes (a rare and a frequent term, a
// prefix, a phrase, NEAR, a ranked query and the top 10 of a frequent
// term), with OR, NOT and a short prefix beside them, over generated
// documents of Zipf-distributed words, compared with SQLite's FTS5 row for
// row and rank for rank (to a relative 1e-12). The documents go in over
// many transactions with updates and deletes between them, so that the
// dictionary keeps several segments, each of many pages, with the doclists
// of frequent terms longer than a page. Compared after the loads, from a
// second connection (which reads the segments afresh), inside a
// transaction that deleted rows and added new ones, and after optimize.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;

// Unoptimised sanitizer builds load a quarter of the documents.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int kDocuments = 1500;
#else
constexpr int kDocuments = 6000;
#endif

// Word r of the vocabulary: syllables of r in base 20, lowest first, so
// that the words of ranks r + 400 j share the start of word r.
std::string word_of(std::size_t r) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa",
                                           "qu", "dor", "fen", "gal", "hul", "jin", "bex", "cyr", "wyn", "xan"};
  std::string out;
  do {
    out += kSyllables[r % 20];
    r /= 20;
  } while (r > 0);
  return out;
}

// A title of 5 words and a body of 20 to 60, drawn by Zipf over 4,000 words.
class Documents {
 public:
  explicit Documents(unsigned seed) : rng_(seed) {
    double sum = 0;
    for (std::size_t i = 0; i < kWords; ++i) cdf_.push_back(sum += 1.0 / static_cast<double>(i + 1));
  }
  std::string words(int n) {
    std::uniform_real_distribution<double> u(0, cdf_.back());
    std::string out;
    for (int i = 0; i < n; ++i) {
      const auto r = static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u(rng_)) - cdf_.begin());
      out += (i ? " " : "") + word_of(r);
    }
    return out;
  }
  std::string title() { return words(5); }
  std::string body() { return words(20 + static_cast<int>(rng_() % 41)); }
  std::size_t below(std::size_t n) { return rng_() % n; }

 private:
  static constexpr std::size_t kWords = 4000;
  std::mt19937 rng_;
  std::vector<double> cdf_;
};

std::vector<std::string> shapes() {
  const auto match = [](const std::string& text, const char* tail = "") {
    return "SELECT rowid" + std::string(*tail ? ", rank" : "") + " FROM t WHERE t MATCH '" + text + "'" + tail;
  };
  return {
      match(word_of(3000)),                                     // rare
      match(word_of(1)),                                        // frequent
      match(word_of(251) + "*"),                                // prefix of a few words
      match(word_of(0) + "*"),                                  // prefix of a tenth of the words
      match("\"" + word_of(5) + " " + word_of(7) + "\""),       // phrase
      match("NEAR(" + word_of(10) + " " + word_of(30) + ", 5)"),  // NEAR
      match(word_of(50), " ORDER BY rank"),                     // ranked
      match(word_of(1), " ORDER BY rank LIMIT 10"),             // top 10
      match(word_of(40) + " OR " + word_of(3100), " ORDER BY rank"),
      match(word_of(2) + " NOT " + word_of(3)),
      match("title : " + word_of(20)),
      match("body : NEAR(" + word_of(10) + " " + word_of(30) + ", 5)"),
      match("title : \"" + word_of(5) + " " + word_of(7) + "\""),
      match("NEAR(" + word_of(1) + " " + word_of(1) + ", 3)"),     // a token beside itself
      match("NEAR(" + word_of(12) + "* " + word_of(4) + ", 4)"),  // a prefix in NEAR
      match("nosuchword"),
  };
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::fabs(b); }

// The query's rows on both sides: rowids in the same order (of an unranked
// query, ascending), and for a ranked one the same rank at each place (to a
// relative 1e-12) with, among the rows of one rank, the same rowids in any
// order (but for a run of equal ranks that the LIMIT cuts).
::testing::AssertionResult same_answer(EnginePair& pair, connect::Connection& c, const std::string& sql) {
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  if (!theirs.status.ok()) return ::testing::AssertionFailure() << sql << ": SQLite " << theirs.status;
  Result<Outcome> mine = c.query(sql);
  if (!mine) return ::testing::AssertionFailure() << sql << ": " << mine.error().to_string();
  const std::vector<oracle::Row> rows = testing::cells_of(mine->rows);
  if (rows.size() != theirs.rows.size())
    return ::testing::AssertionFailure() << sql << ": " << rows.size() << " rows, SQLite " << theirs.rows.size();
  const bool ranked = !rows.empty() && rows[0].size() > 1;
  if (!ranked) {
    return rows == theirs.rows ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << sql << ": rows differ";
  }
  const bool limited = sql.find("LIMIT") != std::string::npos;
  for (std::size_t begin = 0; begin < rows.size();) {
    std::size_t end = begin + 1;
    while (end < rows.size() && near(rows[end][1].real, rows[begin][1].real)) ++end;
    std::vector<std::int64_t> a, b;
    for (std::size_t i = begin; i < end; ++i) {
      if (!near(rows[i][1].real, theirs.rows[i][1].real))
        return ::testing::AssertionFailure() << sql << ": row " << i << " rank " << rows[i][1].real << ", SQLite "
                                             << theirs.rows[i][1].real;
      a.push_back(rows[i][0].integer);
      b.push_back(theirs.rows[i][0].integer);
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b && !(limited && end == rows.size()))
      return ::testing::AssertionFailure() << sql << ": the rows of rank " << rows[begin][1].real << " differ";
    begin = end;
  }
  return ::testing::AssertionSuccess();
}

void compare_shapes(EnginePair& pair, connect::Connection& c, const std::string& where) {
  for (const std::string& sql : shapes()) EXPECT_TRUE(same_answer(pair, c, sql)) << where;
}

// Runs a statement on both sides.
void both(EnginePair& pair, const std::string& sql) { ASSERT_TRUE(pair.same(sql)) << sql; }

// `rows` new documents from rowid `first` on, fifty to a statement.
void insert_documents(EnginePair& pair, Documents& docs, std::int64_t first, int rows) {
  for (int done = 0; done < rows;) {
    std::string sql = "INSERT INTO t(rowid, title, body) VALUES";
    for (int i = 0; i < 50 && done < rows; ++i, ++done) {
      sql += std::string(i ? "," : "") + "(" + std::to_string(first + done) + ", '" + docs.title() + "', '" +
             docs.body() + "')";
    }
    both(pair, sql);
  }
}

TEST(Fts5QueryShapesDifferential, RowsAndRanksEqualSqlites) {
  EnginePair pair = memory_pair();
  Documents docs(7);
  both(pair, "CREATE VIRTUAL TABLE t USING fts5(title, body)");
  constexpr int kPerTransaction = 300;
  std::int64_t next = 1;
  for (int loaded = 0; loaded < kDocuments; loaded += kPerTransaction) {
    both(pair, "BEGIN");
    insert_documents(pair, docs, next, kPerTransaction);
    next += kPerTransaction;
    // Older rows deleted and changed: delete markers over older segments.
    for (int i = 0; i < 10; ++i) {
      const std::int64_t rowid = 1 + static_cast<std::int64_t>(docs.below(static_cast<std::size_t>(next - 1)));
      both(pair, i % 2 ? "DELETE FROM t WHERE rowid = " + std::to_string(rowid)
                       : "UPDATE t SET body = '" + docs.body() + "' WHERE rowid = " + std::to_string(rowid));
    }
    both(pair, "COMMIT");
    if (HasFatalFailure()) return;
  }
  compare_shapes(pair, pair.connection, "loaded");
  // A second connection reads every segment's pages afresh.
  connect::Connection other = pair.ours.connect();
  compare_shapes(pair, other, "second connection");
  // Pending changes over the stored segments.
  both(pair, "BEGIN");
  both(pair, "DELETE FROM t WHERE rowid % 9 = 4");
  insert_documents(pair, docs, next, 200);
  compare_shapes(pair, pair.connection, "pending");
  both(pair, "COMMIT");
  compare_shapes(pair, other, "second connection after the other's commit");
  both(pair, "INSERT INTO t(t) VALUES('optimize')");
  compare_shapes(pair, pair.connection, "optimized");
  both(pair, "INSERT INTO t(t) VALUES('integrity-check')");
}

// Documents added in rowid order over many transactions and never changed:
// each term's doclist lies in several segments one after another, which
// reads as one without being joined first.
TEST(Fts5QueryShapesDifferential, SegmentsInRowidOrderReadAsOne) {
  EnginePair pair = memory_pair();
  Documents docs(11);
  both(pair, "CREATE VIRTUAL TABLE t USING fts5(title, body)");
  constexpr int kPerTransaction = 300;
  for (std::int64_t next = 1; next <= kDocuments / 2; next += kPerTransaction) {
    both(pair, "BEGIN");
    insert_documents(pair, docs, next, kPerTransaction);
    both(pair, "COMMIT");
    if (HasFatalFailure()) return;
  }
  compare_shapes(pair, pair.connection, "appended");
  connect::Connection other = pair.ours.connect();
  compare_shapes(pair, other, "second connection");
}

}  // namespace
}  // namespace qv::engine
