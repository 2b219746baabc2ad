// fts5 tables end to end on the test host against SQLite 3.53.2's FTS5:
// the same random writes (explicit, negative and automatic rowids, deletes,
// updates, commits) on both sides, then MATCH queries of many shapes compared
// by their rowids, their rank order and rank values, bm25 with real weights,
// highlight and snippet; the special commands and fts5vocab after COMMIT;
// a contentless table; many transactions (segments and their merges) and
// an index of the layout before segments.
//
// Deliberate differences, so the checks leave them out:
// - the rank column of a full scan is 0.0 here (NULL in SQLite).
// - fts5vocab here names columns c0, c1, ... (the module host has no catalog).
// - fts5vocab here does not see changes still pending in memory; it is
//   compared after COMMIT.
// - automatic rowids: here one past the largest rowid handed out or given
//   since the last commit (a deleted top rowid is not used again within the
//   transaction), and 1 while no rowid is above 0; SQLite takes one past the
//   largest rowid present, negative ones too (3.53.2: insert -2, then an
//   automatic rowid gives -1; insert, delete and insert again gives the
//   deleted rowid). SQLite is given the rowid chosen here, so a rowid chosen
//   here that the table holds would fail there.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "ext/fts5/index.h"
#include "ext/fts5/layout.h"
#include "ext/fts5/segment_page.h"
#include "ext/fts5/segments.h"
#include "ext/fts5/table.h"
#include "ext/fts5/vocab.h"
#include "ext/shadow/shadow_tables.h"
#include "ext/testing/fts5_driver.h"
#include "ext/testing/test_host.h"

namespace qv::ext::testing {
namespace {

unsigned test_seed() {
  const char* given = std::getenv("QV_SEED");
  return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20261219u;
}

const std::vector<std::string> kWords{"alpha", "alps", "al", "beta", "bet", "gamma", "delta", "ep", "epsilon", "zeta",
                                      "Alpha", "BETA"};

oracle::Cell cell_of(const Value& v) {
  if (v.is_null()) return oracle::Cell::null();
  if (v.is_integer()) return oracle::Cell::of_integer(v.as_integer());
  if (v.is_real()) return oracle::Cell::of_real(v.as_real());
  return oracle::Cell::of_text(v.bytes().view());
}

class Pair {
 public:
  explicit Pair(std::vector<std::string> arguments, std::string sql_arguments) {
    EXPECT_TRUE(db.execute("CREATE VIRTUAL TABLE t USING fts5(" + sql_arguments + ")").ok());
    auto made = host.create(module, "t", std::move(arguments));
    EXPECT_TRUE(made) << made.error().to_string();
    table = *made;
  }

  void insert(std::optional<std::int64_t> rowid, const std::string& title, const std::string& body) {
    auto ours = host.write(*table, vtab::RowInsert{rowid ? Value::integer(*rowid) : Value::null(), row(title, body)});
    // SQLite is given the automatic rowid chosen here (see the differences above).
    const std::optional<std::int64_t> given = !rowid && ours && *ours ? std::optional(**ours) : rowid;
    std::vector<oracle::Cell> cells{given ? oracle::Cell::of_integer(*given) : oracle::Cell::null(),
                                    oracle::Cell::of_text(title), oracle::Cell::of_text(body)};
    const auto theirs = db.query("INSERT INTO t(rowid, title, body) VALUES (?1, ?2, ?3)", cells);
    ASSERT_EQ(theirs.status.ok(), ours.has_value()) << theirs.status << " " << (ours ? "" : ours.error().to_string());
  }

  void remove(std::int64_t rowid) {
    const std::vector<oracle::Cell> cells{oracle::Cell::of_integer(rowid)};
    ASSERT_TRUE(db.query("DELETE FROM t WHERE rowid = ?1", cells).status.ok());
    auto ours = host.write(*table, vtab::RowDelete{Value::integer(rowid)});
    ASSERT_TRUE(ours) << ours.error().to_string();
  }

  void update(std::int64_t rowid, const std::string& title, const std::string& body) {
    const auto present = db.query("SELECT 1 FROM t WHERE rowid = ?1", std::vector{oracle::Cell::of_integer(rowid)});
    if (present.rows.empty()) return;  // the engine sends no update for a row it does not find
    std::vector<oracle::Cell> cells{oracle::Cell::of_integer(rowid), oracle::Cell::of_text(title),
                                    oracle::Cell::of_text(body)};
    ASSERT_TRUE(db.query("UPDATE t SET title = ?2, body = ?3 WHERE rowid = ?1", cells).status.ok());
    auto ours = host.write(*table, vtab::RowUpdate{Value::integer(rowid), Value::integer(rowid), row(title, body)});
    ASSERT_TRUE(ours) << ours.error().to_string();
  }

  void command(const std::string& name) {
    const auto theirs = db.query("INSERT INTO t(t) VALUES (?1)", std::vector{oracle::Cell::of_text(name)});
    auto ours = host.write(*table, vtab::RowInsert{Value::null(), command_row(name)});
    ASSERT_EQ(theirs.status.ok(), ours.has_value()) << name << ": " << theirs.status;
  }

  std::vector<Value> row(const std::string& title, const std::string& body) {
    return {*Value::owned_text(title), *Value::owned_text(body), Value::null(), Value::null()};
  }
  std::vector<Value> command_row(const std::string& name) {
    return {Value::null(), Value::null(), *Value::owned_text(name), Value::null()};
  }

  oracle::Database db;
  TestHost host;
  vtab::fts5::Fts5Module module;
  vtab::VirtualTable* table = nullptr;
};

std::string random_text(std::mt19937& rng, int min, int max) {
  const int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + kWords[rng() % kWords.size()];
  return out;
}

bool near_equal(double a, double b) { return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b)); }

// Query shapes, and what of them agrees with SQLite beyond the rowids: every
// shape its ranks, highlight and snippets (a whole column and the best window
// of five of any column).
struct Shape {
  std::string text;
  bool highlight = true;
  bool ranks = true;
  bool snippet = true;
};

std::vector<Shape> shapes() {
  return {{"alpha"},
          {"beta gamma"},
          {"alpha OR zeta"},
          {"alpha NOT beta"},
          {"\"alpha beta\""},
          {"alpha + gamma"},
          {"al*"},
          {"ep*"},
          {"bet* OR delta"},
          {"^alpha"},
          {"title : beta"},
          {"-title : gamma"},
          {"{title body} : delta"},
          {"NEAR(alpha zeta)"},
          {"NEAR(gamma delta, 2)"},
          {"(alpha OR beta) AND gamma"},
          {"alpha AND (zeta OR epsilon) NOT delta"},
          {"nosuchword"},
          {"nosuchword OR gamma"},
          {"\"zeta zeta\""}};
}

void compare_queries(Pair& p, const std::string& where, bool texts = true, const std::vector<Shape>& list = shapes()) {
  for (const Shape& shape : list) {
    const std::vector<oracle::Cell> param{oracle::Cell::of_text(shape.text)};
    const Value query = *Value::owned_text(shape.text);
    // Plain MATCH in rowid order, with bm25 (plain and weighted) and highlight.
    const auto theirs = p.db.query(
        "SELECT rowid, bm25(t), bm25(t, 2.5, 0.25), highlight(t, 0, '[', ']'), highlight(t, 1, '<', '>'), "
        "snippet(t, 1, '[', ']', '...', 64), snippet(t, -1, '[', ']', '...', 5) FROM t WHERE t MATCH ?1 ORDER BY rowid",
        param);
    ASSERT_TRUE(theirs.status.ok()) << shape.text << theirs.status;
    auto ours = run_match(p.host, *p.table, query, false,
                          {{"bm25", {}},
                           {"bm25", {Value::real(2.5), Value::real(0.25)}},
                           {"highlight", {Value::integer(0), Value::borrowed_text("["), Value::borrowed_text("]")}},
                           {"highlight", {Value::integer(1), Value::borrowed_text("<"), Value::borrowed_text(">")}},
                           {"snippet",
                            {Value::integer(1), Value::borrowed_text("["), Value::borrowed_text("]"),
                             Value::borrowed_text("..."), Value::integer(64)}},
                           {"snippet",
                            {Value::integer(-1), Value::borrowed_text("["), Value::borrowed_text("]"),
                             Value::borrowed_text("..."), Value::integer(5)}}});
    ASSERT_TRUE(ours) << shape.text << ": " << ours.error().to_string();
    ASSERT_EQ(ours->size(), theirs.rows.size()) << where << " " << shape.text;
    for (std::size_t i = 0; i < ours->size(); ++i) {
      const MatchRow& mine = (*ours)[i];
      const oracle::Row& row = theirs.rows[i];
      ASSERT_EQ(mine.rowid, row[0].integer) << where << " " << shape.text;
      if (!shape.ranks) continue;
      EXPECT_TRUE(near_equal(mine.aux[0].as_real(), row[1].real)) << shape.text << " " << mine.aux[0].as_real() << " vs " << row[1].real;
      EXPECT_TRUE(near_equal(mine.aux[1].as_real(), row[2].real)) << shape.text;
      EXPECT_TRUE(near_equal(mine.rank.as_real(), row[1].real)) << shape.text;
      if (!texts) continue;
      if (shape.highlight) {
        EXPECT_EQ(mine.aux[2].bytes().view(), row[3].bytes) << where << " " << shape.text;
        EXPECT_EQ(mine.aux[3].bytes().view(), row[4].bytes) << where << " " << shape.text;
      }
      if (shape.highlight && shape.snippet) {
        EXPECT_EQ(mine.aux[4].bytes().view(), row[5].bytes) << where << " " << shape.text;
        EXPECT_EQ(mine.aux[5].bytes().view(), row[6].bytes) << where << " " << shape.text;
      }
    }
    // Ranked: the same rows best first, ranks agreeing.
    const auto ranked = p.db.query("SELECT rowid, rank FROM t WHERE t MATCH ?1 ORDER BY rank", param);
    auto mine = run_match(p.host, *p.table, query, true);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), ranked.rows.size());
    std::map<std::int64_t, double> their_ranks;
    for (const auto& row : ranked.rows) their_ranks[row[0].integer] = row[1].real;
    for (std::size_t i = 0; i < mine->size(); ++i) {
      const MatchRow& r = (*mine)[i];
      ASSERT_TRUE(their_ranks.contains(r.rowid)) << shape.text;
      if (!shape.ranks) continue;
      EXPECT_TRUE(near_equal(r.rank.as_real(), their_ranks[r.rowid])) << shape.text;
      EXPECT_TRUE(near_equal(r.rank.as_real(), ranked.rows[i][1].real)) << where << " rank order " << shape.text;
      if (i > 0) {
        EXPECT_LE((*mine)[i - 1].rank.as_real(), r.rank.as_real());
      }
    }
  }
}

void compare_vocab(Pair& p, const std::string& where) {
  ASSERT_TRUE(p.db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS v_row USING fts5vocab(t, row);"
                           "CREATE VIRTUAL TABLE IF NOT EXISTS v_inst USING fts5vocab(t, instance);")
                  .ok());
  vtab::fts5::Fts5VocabModule vocab;
  const vtab::ModuleArguments* target = p.host.arguments("t");
  for (const char* kind : {"row", "instance"}) {
    vtab::ModuleArguments args;
    args.module = "fts5vocab";
    args.table = std::string("v_") + kind;
    args.arguments = {"t", kind};
    for (const auto& s : target->shadow_tables) {
      if (s.name == "idx" || s.name == "data") args.shadow_tables.push_back(s);
    }
    auto table = vocab.connect(args, true);
    ASSERT_TRUE(table);
    auto scanned = p.host.scan(**table, {});
    ASSERT_TRUE(scanned);
    const auto theirs = p.db.query(std::string("SELECT * FROM v_") + (kind[0] == 'r' ? "row" : "inst"));
    ASSERT_EQ(scanned->rows.size(), theirs.rows.size()) << where << " " << kind;
    for (std::size_t i = 0; i < theirs.rows.size(); ++i) {
      for (std::size_t c = 0; c < theirs.rows[i].size(); ++c) {
        if (kind[0] == 'i' && c == 2) continue;  // the column name
        EXPECT_EQ(cell_of(scanned->rows[i][c]), theirs.rows[i][c]) << where << " " << kind << " row " << i;
      }
    }
  }
}

TEST(Fts5TableDifferential, RandomWritesThenQueries) {
  const unsigned seed = test_seed();
  std::printf("fts5 table differential seed %u\n", seed);
  std::mt19937 rng(seed);
  Pair p({"title", "body"}, "title, body");
  for (int round = 0; round < 6; ++round) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round);
    for (int i = 0; i < 40; ++i) {
      const int op = static_cast<int>(rng() % 10);
      const std::int64_t rowid = static_cast<std::int64_t>(rng() % 80) - 10;
      if (op < 4) {
        p.insert(std::nullopt, random_text(rng, 0, 3), random_text(rng, 1, 12));
      } else if (op < 6) {
        const auto present = p.db.query("SELECT 1 FROM t WHERE rowid = ?1", std::vector{oracle::Cell::of_integer(rowid)});
        if (present.rows.empty()) p.insert(rowid, random_text(rng, 1, 3), random_text(rng, 1, 12));
      } else if (op < 8) {
        p.remove(rowid);
      } else {
        p.update(rowid, random_text(rng, 1, 3), random_text(rng, 1, 12));
      }
      if (HasFatalFailure()) return;
    }
    compare_queries(p, where + " pending");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(p.host.commit());
    compare_queries(p, where + " committed");
    compare_vocab(p, where);
    if (HasFatalFailure()) return;
  }
  p.command("integrity-check");
  p.command("optimize");
  p.command("rebuild");
  ASSERT_TRUE(p.host.commit());
  compare_queries(p, "after rebuild");
  compare_vocab(p, "after rebuild");
}

// The segment ids of t's dictionary, from its rows.
std::set<std::int64_t> segments_of(Pair& p) {
  std::set<std::int64_t> ids;
  const std::uint32_t idx = p.host.arguments("t")->shadow("idx").value();
  EXPECT_TRUE(p.host.store().scan_keyed(idx, [&](const shadow::Row& row) -> Result<bool> {
    ids.insert(row[0].as_integer());
    return true;
  }));
  return ids;
}

// Fifty transactions of a hundred rows, with deletes and updates of older
// rows between them: every commit writes a segment of its own and merges
// keep their number bounded; answers, vocabulary and the integrity check
// agree with SQLite throughout, after reopening, and after optimize.
TEST(Fts5TableDifferential, ManyTransactionsWriteSegments) {
  std::mt19937 rng(test_seed() + 3);
  Pair p({"title", "body"}, "title, body");
  std::size_t most_segments = 0;
  for (int txn = 0; txn < 50; ++txn) {
    ASSERT_TRUE(p.db.execute("BEGIN").ok());
    for (int i = 0; i < 100; ++i) {
      p.insert(std::nullopt, random_text(rng, 0, 3), random_text(rng, 1, 12));
      if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 10 && txn > 0; ++i) {
      const std::int64_t rowid = 1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(100 * txn));
      if (i % 2 == 0) {
        p.remove(rowid);
      } else {
        p.update(rowid, random_text(rng, 1, 3), random_text(rng, 1, 12));
      }
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(p.db.execute("COMMIT").ok());
    ASSERT_TRUE(p.host.commit());
    most_segments = std::max(most_segments, segments_of(p).size());
    if (txn % 10 == 9) {
      const std::string where = "transaction " + std::to_string(txn);
      compare_queries(p, where);
      compare_vocab(p, where);
      p.command("integrity-check");
      if (HasFatalFailure()) return;
    }
  }
  // Four segments of a level merge into one of the next: 50 flushes leave
  // at most three a level on three levels.
  EXPECT_GT(most_segments, 1u);
  EXPECT_LE(most_segments, 9u);
  auto reopened = p.host.reconnect("t");
  ASSERT_TRUE(reopened);
  p.table = *reopened;
  compare_queries(p, "reopened");
  compare_vocab(p, "reopened");
  p.command("optimize");
  ASSERT_TRUE(p.host.commit());
  EXPECT_EQ(segments_of(p).size(), 1u);
  compare_queries(p, "optimized");
  compare_vocab(p, "optimized");
  p.command("integrity-check");
}

// Rows inserted in one transaction, then every one of them updated while
// still pending, first in rowid order and then in reverse: the answers agree
// with SQLite, and the pending doclists are not rewritten once per row. In
// rowid order each row's entries are appended where the row's old ones were
// dropped; in reverse, at most a bounded pending layer is rewritten per row
// (a long doclist rewritten for every row made the work grow with the square
// of the rows).
TEST(Fts5TableDifferential, UpdatesOfPendingRowsDoNotRewriteEveryDoclist) {
  namespace fts5_index = vtab::fts5::index;
  std::mt19937 rng(test_seed() + 5);
  Pair p({"title", "body", "prefix='2 3'"}, "title, body, prefix='2 3'");
  constexpr std::int64_t kRows = 3000;
  ASSERT_TRUE(p.db.execute("BEGIN").ok());
  for (std::int64_t r = 1; r <= kRows; ++r) {
    p.insert(r, random_text(rng, 1, 3), random_text(rng, 8, 16));
    if (HasFatalFailure()) return;
  }
  fts5_index::reset_build_stages();
  for (std::int64_t r = 1; r <= kRows; ++r) {
    p.update(r, random_text(rng, 1, 3), random_text(rng, 8, 16));
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(fts5_index::build_stages().pending_entries_rewritten, 0u);
  compare_queries(p, "updated in rowid order");
  if (HasFatalFailure()) return;
  fts5_index::reset_build_stages();
  for (std::int64_t r = kRows; r >= 1; --r) {
    p.update(r, random_text(rng, 1, 3), random_text(rng, 8, 16));
    if (HasFatalFailure()) return;
  }
  // Each change rewrites at most the entries of a pending layer of about
  // kRewriteLimit bytes (an entry takes two bytes or more; the layer passes
  // the limit by at most a row before a change flushes it), for the row's
  // removal and again for its insertion.
  const std::uint64_t rewritten = fts5_index::build_stages().pending_entries_rewritten;
  std::printf("%llu pending entries rewritten by %lld updates in reverse\n", static_cast<unsigned long long>(rewritten),
              static_cast<long long>(kRows));
  EXPECT_LE(rewritten, 2 * static_cast<std::uint64_t>(kRows) * fts5_index::kRewriteLimit);
  compare_queries(p, "updated in reverse");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(p.db.execute("COMMIT").ok());
  ASSERT_TRUE(p.host.commit());
  compare_queries(p, "committed");
  compare_vocab(p, "committed");
  p.command("integrity-check");
}

// A word of its own for row `r` and generation `g`: "q", then letters.
std::string row_word(std::int64_t r, int g) {
  std::string out = "q" + std::string(1, static_cast<char>('a' + g));
  for (auto n = static_cast<std::uint64_t>(r); n > 0; n /= 26) out += static_cast<char>('a' + n % 26);
  return out;
}

// The stored terms (over every segment) beginning with `prefix`.
std::set<std::string> stored_with_prefix(Pair& p, const std::string& prefix) {
  const auto shadow = shadow::ShadowTables::of(*p.host.arguments("t"), {"idx", "data"});
  EXPECT_TRUE(shadow);
  auto stored = vtab::fts5::index::stored_terms(p.host.store(), *shadow);
  EXPECT_TRUE(stored);
  std::set<std::string> out;
  for (const auto& term : stored->terms) {
    if (term.term.starts_with(prefix)) out.insert(term.term);
  }
  return out;
}

// Committed rows, each with words of its own, all updated to new words in
// one transaction (in rowid order, then in reverse): every old word loses its
// last row. Until the transaction's flush no dictionary page is written (an
// emptied term leaves a delete marker for the next segment rather than
// rewriting the pages that hold it), the old words match nothing, and the
// answers, vocabulary and integrity check agree with SQLite; the stored
// entries of the old words stay under their markers until optimize merges
// them away.
TEST(Fts5TableDifferential, TermsLosingTheirLastRowWriteNoPageUntilTheFlush) {
  namespace fts5_index = vtab::fts5::index;
  std::mt19937 rng(test_seed() + 6);
  Pair p({"title", "body", "prefix='2 3'"}, "title, body, prefix='2 3'");
  constexpr std::int64_t kRows = 800;
  ASSERT_TRUE(p.db.execute("BEGIN").ok());
  for (std::int64_t r = 1; r <= kRows; ++r) {
    p.insert(r, row_word(r, 0) + " " + random_text(rng, 0, 2), random_text(rng, 2, 8) + " " + row_word(r, 1));
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(p.db.execute("COMMIT").ok());
  ASSERT_TRUE(p.host.commit());
  std::vector<Shape> list = shapes();
  for (const char* text : {"qaa*", "qa*", "qb*", "qc*", "qd*", "qab OR qbb", "qcb", "qdzz", "qc* AND alpha"}) {
    list.push_back(Shape{text});
  }
  for (const bool reverse : {false, true}) {
    const int generation = reverse ? 4 : 2;
    ASSERT_TRUE(p.db.execute("BEGIN").ok());
    fts5_index::reset_build_stages();
    for (std::int64_t k = 0; k < kRows; ++k) {
      const std::int64_t r = reverse ? kRows - k : k + 1;
      p.update(r, row_word(r, generation) + " " + random_text(rng, 0, 2),
               random_text(rng, 2, 8) + " " + row_word(r, generation + 1));
      if (HasFatalFailure()) return;
    }
    const fts5_index::BuildStages stages = fts5_index::build_stages();
    std::printf("%s: %llu pages written by %llu flushes\n", reverse ? "in reverse" : "in rowid order",
                static_cast<unsigned long long>(stages.pages_written), static_cast<unsigned long long>(stages.flushes));
    if (!reverse) {
      // Every addition follows the pending rows and no removal meets them: nothing flushes.
      EXPECT_EQ(stages.flushes, 0u);
      EXPECT_EQ(stages.pages_written, 0u);
    }
    const std::string where = reverse ? "updated in reverse" : "updated in rowid order";
    compare_queries(p, where, true, list);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(p.db.execute("COMMIT").ok());
    ASSERT_TRUE(p.host.commit());
    compare_queries(p, where + ", committed", true, list);
    compare_vocab(p, where + ", committed");
    p.command("integrity-check");
    if (HasFatalFailure()) return;
    // The first generation's words are still stored, every entry under a
    // marker of the newer segment (the two segments have not merged yet).
    if (!reverse) {
      EXPECT_FALSE(stored_with_prefix(p, "qa").empty());
    }
  }
  p.command("optimize");
  ASSERT_TRUE(p.host.commit());
  EXPECT_TRUE(stored_with_prefix(p, "qa").empty());
  EXPECT_TRUE(stored_with_prefix(p, "qd").empty());
  EXPECT_FALSE(stored_with_prefix(p, "qe").empty());
  compare_queries(p, "optimized", true, list);
  compare_vocab(p, "optimized");
  p.command("integrity-check");
}

// An index in the layout before segments (one row (0, term, doclist) per
// term, stamped layout 2) still answers, and its next flush adds a segment
// of pages and stamps the segmented layout.
TEST(Fts5TableDifferential, SingleSegmentIndexStillReads) {
  std::mt19937 rng(test_seed() + 4);
  Pair p({"title", "body"}, "title, body");
  for (int i = 0; i < 200; ++i) p.insert(std::nullopt, random_text(rng, 0, 3), random_text(rng, 1, 12));
  ASSERT_TRUE(p.host.commit());
  ASSERT_EQ(segments_of(p).size(), 1u);
  // Rewrite the one segment of pages as the older layout's rows.
  const std::uint32_t idx = p.host.arguments("t")->shadow("idx").value();
  const std::uint32_t data = p.host.arguments("t")->shadow("data").value();
  std::vector<shadow::Row> pages;
  ASSERT_TRUE(p.host.store().scan_keyed(idx, [&](const shadow::Row& row) -> Result<bool> {
    pages.push_back(row);
    return true;
  }));
  p.host.store().begin();
  const auto shadow = shadow::ShadowTables::of(*p.host.arguments("t"), {"idx", "data"});
  ASSERT_TRUE(shadow);
  for (const shadow::Row& page : pages) {
    ASSERT_TRUE(p.host.store().delete_keyed(idx, {page[0], page[1]}));
    const auto bytes = vtab::fts5::index::dictionary_page(p.host.store(), *shadow, page);
    ASSERT_TRUE(bytes && *bytes);
    ASSERT_TRUE(page[2].is_integer());
    ASSERT_TRUE(p.host.store().delete_row(data, page[2].as_integer()));
    const auto entries = vtab::fts5::index::decode_page(**bytes);
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries) {
      const ByteSpan term(reinterpret_cast<const std::uint8_t*>(entry.term.data()), entry.term.size());
      ASSERT_TRUE(p.host.store().write_keyed(idx, 2, {Value::integer(0), *Value::owned_blob(term), *Value::owned_blob(entry.doclist)}));
    }
  }
  const std::string old_stamp = vtab::fts5::encode_layout_stamp(2, "2.9.0");
  ASSERT_TRUE(p.host.store().write_row(
      data, 2, {Value::null(), *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(old_stamp.data()), old_stamp.size()))}));
  p.host.store().commit();
  EXPECT_EQ(segments_of(p), std::set<std::int64_t>{0});
  p.table = *p.host.reconnect("t");
  compare_queries(p, "layout 2");
  for (int i = 0; i < 20; ++i) p.insert(std::nullopt, random_text(rng, 0, 3), random_text(rng, 1, 12));
  p.remove(3);
  ASSERT_TRUE(p.host.commit());
  EXPECT_EQ(segments_of(p).size(), 2u);
  auto stamp = p.host.store().read_row(data, 2);
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ(vtab::fts5::decode_layout_stamp(*stamp).layout, vtab::fts5::kIndexLayout);
  compare_queries(p, "layout 2 grown");
  compare_vocab(p, "layout 2 grown");
}

// An index in layout 3 (each page's bytes in its own dictionary row, keyed
// (segment, last term)) still answers, takes deletes of terms whose pages
// it holds so, merges those pages with new ones, and is stamped with the
// current layout by its next flush; the merged segment's pages are block
// rows.
TEST(Fts5TableDifferential, PagesHeldInTheirDictionaryRowsStillRead) {
  std::mt19937 rng(test_seed() + 5);
  Pair p({"title", "body"}, "title, body");
  // Rows 1, 51, ..., 851 hold a word of their own each.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string title = i % 50 == 0 ? "solo" + std::to_string(round * 300 + i) : random_text(rng, 0, 3);
      p.insert(std::nullopt, title, random_text(rng, 1, 30));
    }
    ASSERT_TRUE(p.host.commit());
  }
  const std::uint32_t idx = p.host.arguments("t")->shadow("idx").value();
  const std::uint32_t data = p.host.arguments("t")->shadow("data").value();
  const auto shadow = shadow::ShadowTables::of(*p.host.arguments("t"), {"idx", "data"});
  ASSERT_TRUE(shadow);
  std::vector<shadow::Row> rows;
  ASSERT_TRUE(p.host.store().scan_keyed(idx, [&](const shadow::Row& row) -> Result<bool> {
    rows.push_back(row);
    return true;
  }));
  ASSERT_GE(rows.size(), 3u);
  // Each page's bytes moved into its dictionary row, as layout 3 kept them.
  p.host.store().begin();
  for (const shadow::Row& row : rows) {
    ASSERT_TRUE(row[2].is_integer());
    const auto bytes = vtab::fts5::index::dictionary_page(p.host.store(), *shadow, row);
    ASSERT_TRUE(bytes && *bytes);
    ASSERT_TRUE(p.host.store().delete_row(data, row[2].as_integer()));
    ASSERT_TRUE(p.host.store().write_keyed(idx, 2, {row[0], row[1], *Value::owned_blob(**bytes)}));
  }
  const std::string old_stamp = vtab::fts5::encode_layout_stamp(3, "2.10.0");
  ASSERT_TRUE(p.host.store().write_row(
      data, 2, {Value::null(), *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(old_stamp.data()), old_stamp.size()))}));
  p.host.store().commit();
  p.table = *p.host.reconnect("t");
  compare_queries(p, "layout 3");
  compare_vocab(p, "layout 3");
  if (HasFatalFailure()) return;
  // Deletes that empty terms rewrite the pages that hold them in place.
  for (std::int64_t rowid = 1; rowid <= 900; rowid += 50) p.remove(rowid);
  for (std::int64_t rowid = 2; rowid <= 900; rowid += 7) p.remove(rowid);
  ASSERT_TRUE(p.host.commit());
  compare_queries(p, "layout 3 after deletes");
  p.command("optimize");
  ASSERT_TRUE(p.host.commit());
  auto stamp = p.host.store().read_row(data, 2);
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ(vtab::fts5::decode_layout_stamp(*stamp).layout, vtab::fts5::kIndexLayout);
  ASSERT_TRUE(p.host.store().scan_keyed(idx, [&](const shadow::Row& row) -> Result<bool> {
    EXPECT_TRUE(row[2].is_integer()) << "a page left in its dictionary row after optimize";
    return true;
  }));
  p.table = *p.host.reconnect("t");
  compare_queries(p, "layout 3 merged");
  compare_vocab(p, "layout 3 merged");
  p.command("integrity-check");
}

// Words of many scripts: accented Latin in both cases (letters with one and
// with two diacritics, letters without a decomposition, ß and ẞ, İ), Greek
// with final sigma, Cyrillic, Devanagari (whose vowel signs split words),
// Thai, Hebrew, CJK, emoji and digits with superscripts, joined by spaces,
// punctuation and no-break spaces.
const std::vector<std::string> kScriptWords{
    "Opțiunea", "opțiunea", "OPŢIUNEA", "żółw", "Źle", "Ærø", "İstanbul", "Việt", "tiếng", "Tiếng", "Straße", "STRAẞE",
    "café", "CAFÉ", "naïve", "Ångström", "ĳssel", "œuvre", "Łódź", "Dvořák", "Αθήνα", "αθηνα", "ΣΟΦΟΣ", "σοφος",
    "Ёлка", "ёлка", "Москва", "हिन्दी", "भाषा", "ภาษาไทย", "שלום", "中文字", "日本語", "😀", "x²", "3½", "e\u0301t\u0301e"};
const char* const kJoins[] = {" ", ", ", ". ", " - ", "\xC2\xA0", "; ", ": "};

std::string script_text(std::mt19937& rng, int min, int max) {
  const int n = min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += kJoins[rng() % std::size(kJoins)];
    out += kScriptWords[rng() % kScriptWords.size()];
  }
  return out;
}

// A generated corpus of mixed scripts: rows, bm25 to 1e-12, highlight and
// snippet cells as SQLite's; then the status of malformed queries.
TEST(Fts5TableDifferential, MixedScriptCorpus) {
  std::mt19937 rng(test_seed() + 2);
  Pair p({"title", "body"}, "title, body");
  for (int i = 0; i < 300; ++i) p.insert(std::nullopt, script_text(rng, 1, 3), script_text(rng, 3, 20));
  ASSERT_TRUE(p.host.commit());
  const std::vector<Shape> kShapes{
      {"optiunea"}, {"zolw OR zle"}, {"aero"}, {"istanbul"}, {"viet tieng"}, {"strasse"}, {"STRAẞE"},
      {"cafe NOT naive"}, {"angstrom"}, {"lodz"}, {"dvorak"}, {"αθηνα"}, {"σοφοσ"}, {"σοφος"}, {"ελκα"},
      {"ёлка OR москва"}, {"ह"}, {"中文字"}, {"😀"}, {"x²"}, {"ete"}, {"opt*"}, {"\"tiếng việt\""},
      {"NEAR(cafe naive, 2)"}, {"title : optiunea"}, {"^αθηνα"}, {"-body : cafe"}, {"{title} : (zolw OR cafe)"},
      {"cafe zolw NOT aero"}, {"\"\" OR cafe"}, {"a\xC2\xA0" "cafe"}};
  compare_queries(p, "scripts", true, kShapes);
  p.command("rebuild");
  ASSERT_TRUE(p.host.commit());
  compare_queries(p, "scripts after rebuild", true, kShapes);
  // Queries SQLite refuses or answers empty, with its sentences.
  for (const char* text : {"'single'", "e.g.", "NEAR(cafe naive, x)", "\"\"", "cafe (naive)", "(cafe) naive", "NOT cafe",
                           "cafe AND", "\"open", "nosuch : cafe", "{} : cafe", "near(cafe naive)", "cafe or zolw"}) {
    const std::vector<oracle::Cell> param{oracle::Cell::of_text(text)};
    const auto theirs = p.db.query("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", param);
    auto ours = run_match(p.host, *p.table, *Value::owned_text(text), false);
    ASSERT_EQ(ours.has_value(), theirs.status.ok()) << text << ": " << theirs.status;
    if (!ours) {
      EXPECT_EQ(std::string(ours.error().detail()), theirs.status.message) << text;
      continue;
    }
    ASSERT_EQ(ours->size(), theirs.rows.size()) << text;
    for (std::size_t i = 0; i < ours->size(); ++i) EXPECT_EQ((*ours)[i].rowid, theirs.rows[i][0].integer) << text;
  }
}

// A contentless table: the same rows found and ranked, DELETE refused with
// SQLite's text.
TEST(Fts5TableDifferential, ContentlessTable) {
  const unsigned seed = test_seed();
  std::mt19937 rng(seed + 1);
  Pair p({"title", "body", "content=''"}, "title, body, content=''");
  for (int i = 0; i < 120; ++i) p.insert(std::nullopt, random_text(rng, 0, 3), random_text(rng, 1, 12));
  compare_queries(p, "contentless pending", false);
  ASSERT_TRUE(p.host.commit());
  compare_queries(p, "contentless", false);
  const auto theirs = p.db.query("DELETE FROM t WHERE rowid = 3");
  auto ours = p.host.write(*p.table, vtab::RowDelete{Value::integer(3)});
  ASSERT_FALSE(theirs.status.ok());
  ASSERT_FALSE(ours);
  EXPECT_EQ(std::string(ours.error().detail()), theirs.status.message);
}

// The commands as this table reads them (names compared exactly, merge and
// the settings needing a value), and the errors of the write path.
TEST(Fts5TableCommands, CommandsAndErrors) {
  TestHost host;
  vtab::fts5::Fts5Module module;
  auto made = host.create(module, "t", {"a", "b"});
  ASSERT_TRUE(made);
  vtab::VirtualTable& t = **made;
  const auto command = [&](const char* name, Value argument) {
    return host.write(t, vtab::RowInsert{Value::null(), {Value::null(), Value::null(), *Value::owned_text(name), argument}});
  };
  struct Case {
    const char* name;
    bool with_value;
    bool ok;
  };
  const Case cases[] = {{"pgsz", false, false},    {"pgsz", true, true},        {"automerge", true, true},
                        {"Optimize", false, false}, {"optimize", false, true},  {"flush", false, true},
                        {"merge", false, false},    {"merge", true, true},      {"nosuch", false, false},
                        {"delete-all", false, false}, {"integrity-check", false, true}, {"rebuild", false, true}};
  for (const Case& c : cases) {
    auto r = command(c.name, c.with_value ? Value::integer(4000) : Value::null());
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().code(), PrimaryCode::Error) << c.name;
    }
  }
  auto* config = host.arguments("t");
  ASSERT_NE(config, nullptr);
  ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::integer(1), {*Value::owned_text("x y x"), Value::null(), Value::null(), Value::null()}}));
  auto taken = host.write(t, vtab::RowInsert{Value::integer(1), {*Value::owned_text("y"), Value::null(), Value::null(), Value::null()}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), PrimaryCode::Constraint);
  EXPECT_EQ(taken.error().detail(), "UNIQUE constraint failed: the rowid is already in the index");
  ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::integer(2), {*Value::owned_text("z"), Value::null(), Value::null(), Value::null()}}));
  // An UPDATE moving row 2 onto row 1 is refused before anything changes.
  auto moved = host.write(t, vtab::RowUpdate{Value::integer(2), Value::integer(1), {*Value::owned_text("w"), Value::null(), Value::null(), Value::null()}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), PrimaryCode::Constraint);
  auto rows = run_match(host, t, *Value::owned_text("z"), false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].rowid, 2);
  // Past the largest rowid an automatic one fails with FULL; nothing is written.
  ASSERT_TRUE(host.write(t, vtab::RowInsert{Value::integer(std::numeric_limits<std::int64_t>::max()),
                                            {*Value::owned_text("top"), Value::null(), Value::null(), Value::null()}}));
  auto past = host.write(t, vtab::RowInsert{Value::null(), {*Value::owned_text("more"), Value::null(), Value::null(), Value::null()}});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code(), PrimaryCode::Full);
  EXPECT_TRUE(run_match(host, t, *Value::owned_text("more"), false)->empty());
  // A contentless table refuses deletes and updates, naming itself, and takes delete-all.
  auto bare = host.create(module, "c", {"a", "content=''"});
  ASSERT_TRUE(bare);
  ASSERT_TRUE(host.write(**bare, vtab::RowInsert{Value::null(), {*Value::owned_text("q"), Value::null(), Value::null()}}));
  auto refused = host.write(**bare, vtab::RowDelete{Value::integer(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "cannot DELETE from contentless fts5 table: c");
  EXPECT_TRUE(host.write(**bare, vtab::RowInsert{Value::null(), {Value::null(), *Value::owned_text("delete-all"), Value::null()}}));
  auto rebuild = host.write(**bare, vtab::RowInsert{Value::null(), {Value::null(), *Value::owned_text("rebuild"), Value::null()}});
  ASSERT_FALSE(rebuild);
  EXPECT_EQ(rebuild.error().detail(), "'rebuild' may not be used with a contentless fts5 table");
  auto own = host.write(t, vtab::RowInsert{Value::null(), {Value::null(), Value::null(), *Value::owned_text("delete-all"), Value::null()}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().detail(), "'delete-all' may only be used with a contentless or external content fts5 table");
}

}  // namespace
}  // namespace qv::ext::testing
