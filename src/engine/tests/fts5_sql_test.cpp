// Full-text tables used from SQL, compared with SQLite: the module's
// functions (bm25 with weights, highlight, snippet) in result columns, WHERE
// and ORDER BY, alone and joined to another table (both join orders, and a
// MATCH whose text comes from the other table), the rowid of a joined
// full-text table, equalities on the table column (a MATCH each) and OR
// over a column, external content, fts5vocab, batches, automatic rowids and
// two processes writing in turn.
//
// Deliberate differences, not compared here:
// - bm25 values agree to a relative 1e-12, not bit for bit (the sums run in
//   another order);
// - snippet is compared only over texts of at most its token count (SQLite
//   centres a window over longer texts);
// - fts3 and fts4 are not in the oracle: offsets, matchinfo and docid are
//   checked against fixed answers;
// - SQLite refuses a module function inside an aggregate ("unable to use
//   function bm25 in the requested context"); here it runs.

#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/state.h"
#include "engine/tests/crash_fixture.h"
#include "engine/tests/engine_pair.h"
#include "engine/vtab/modules.h"

namespace qv::engine {
namespace {

// Unoptimised sanitizer builds run the large cases at a quarter of their size.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int kSizeDivisor = 4;
#else
constexpr int kSizeDivisor = 1;
#endif

using testing::EnginePair;
using testing::memory_pair;
using testing::run_script;

// Rows compared in order; REALs within a relative 1e-12, every other cell exactly.
::testing::AssertionResult near_same(EnginePair& pair, const std::string& sql) {
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  if (!theirs.status.ok()) return ::testing::AssertionFailure() << sql << ": SQLite " << theirs.status;
  Result<Outcome> mine = pair.connection.query(sql);
  if (!mine) return ::testing::AssertionFailure() << sql << ": " << mine.error().to_string();
  const std::vector<oracle::Row> rows = testing::cells_of(mine->rows);
  if (rows.size() != theirs.rows.size())
    return ::testing::AssertionFailure() << sql << ": " << rows.size() << " rows, SQLite " << theirs.rows.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != theirs.rows[r].size()) return ::testing::AssertionFailure() << sql << ": row " << r << " width";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const oracle::Cell& a = rows[r][c];
      const oracle::Cell& b = theirs.rows[r][c];
      const bool same = a.type == oracle::Type::Real && b.type == oracle::Type::Real
                            ? std::fabs(a.real - b.real) <= 1e-12 * std::fabs(b.real)
                            : a == b;
      if (!same)
        return ::testing::AssertionFailure() << sql << ": row " << r << " column " << c << " ours " << oracle::show(a)
                                             << ", SQLite " << oracle::show(b);
    }
  }
  return ::testing::AssertionSuccess();
}

void load_docs(EnginePair& pair) {
  run_script(pair, {
                       "CREATE VIRTUAL TABLE docs USING fts5(title, body)",
                       "INSERT INTO docs(rowid, title, body) VALUES"
                       "(1, 'quick fox', 'the quick brown fox jumps over the lazy dog'),"
                       "(2, 'slow dog', 'a slow dog sleeps all day long by the fire'),"
                       "(3, 'fox news', 'the fox hides and the fox runs and the fox waits'),"
                       "(4, 'birds', 'quick birds fly over the quiet lake at dawn'),"
                       "(5, 'misc', 'nothing here matches the other words')",
                       "CREATE TABLE meta(id INTEGER PRIMARY KEY, tag TEXT, term TEXT)",
                       "INSERT INTO meta VALUES(1, 'one', 'fox'), (2, 'two', 'dog'), (3, 'three', 'fox'),"
                       "(4, 'four', 'quick'), (6, 'six', 'fox')",
                   });
}

TEST(Fts5Sql, AuxiliaryFunctionsAlone) {
  EnginePair pair = memory_pair();
  load_docs(pair);
  for (const char* sql : {
           "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH 'fox' ORDER BY rowid",
           "SELECT rowid, bm25(docs, 2.5, 0.25) FROM docs WHERE docs MATCH 'quick OR dog' ORDER BY rowid",
           "SELECT rowid, rank FROM docs WHERE docs MATCH 'fox' ORDER BY rank",
           "SELECT rowid, bm25(docs), bm25(docs), bm25(docs, 0.5) FROM docs WHERE docs MATCH 'the' ORDER BY rowid",
       })
    EXPECT_TRUE(near_same(pair, sql));
  run_script(pair, {
                       "SELECT rowid FROM docs WHERE docs MATCH 'fox OR quick' ORDER BY bm25(docs), rowid",
                       "SELECT rowid FROM docs WHERE docs MATCH 'fox OR quick' ORDER BY bm25(docs, 0.0, 1.0) DESC, rowid",
                       "SELECT rowid FROM docs WHERE docs MATCH 'fox OR dog' AND bm25(docs) < -0.5 ORDER BY rowid",
                       "SELECT highlight(docs, 1, '[', ']') FROM docs WHERE docs MATCH 'fox' ORDER BY rowid",
                       "SELECT highlight(docs, 0, '<b>', '</b>'), title FROM docs WHERE docs MATCH 'quick dog' ORDER BY rowid",
                       "SELECT snippet(docs, 1, '[', ']', '...', 12) FROM docs WHERE docs MATCH 'lake' ORDER BY rowid",
                       "SELECT upper(highlight(docs, 0, '(', ')')) || '!' FROM docs WHERE docs MATCH 'birds'",
                   });
  // Parameters as arguments.
  Result<Outcome> bound = pair.connection.query_with(
      "SELECT highlight(docs, ?1, ?2, ?3) FROM docs WHERE docs MATCH ?4",
      {Value::integer(0), Value::borrowed_text("{"), Value::borrowed_text("}"), Value::borrowed_text("birds")});
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_EQ(bound->rows.size(), 1u);
  EXPECT_EQ(testing::cell_of(bound->rows[0][0]), oracle::Cell::of_text("{birds}"));
}

TEST(Fts5Sql, AuxiliaryFunctionsAndRowidInJoins) {
  EnginePair pair = memory_pair();
  load_docs(pair);
  for (const char* sql : {
           // The full-text table first, the other table looked up per row.
           "SELECT docs.rowid, meta.tag, highlight(docs, 0, '[', ']') FROM docs JOIN meta ON meta.id = docs.rowid "
           "WHERE docs MATCH 'fox' ORDER BY docs.rowid",
           // The other table first.
           "SELECT meta.tag, docs.rowid, bm25(docs) FROM meta JOIN docs ON docs.rowid = meta.id "
           "WHERE docs MATCH 'quick OR fox' ORDER BY meta.id",
           "SELECT docs.rowid, meta.tag FROM docs LEFT JOIN meta ON meta.id = docs.rowid WHERE docs MATCH 'fox' "
           "ORDER BY docs.rowid",
           "SELECT meta.tag, docs.rowid FROM meta LEFT JOIN docs ON docs.rowid = meta.id AND docs MATCH 'dog' "
           "ORDER BY meta.id",
           "SELECT m.tag, docs.rowid, highlight(docs, 0, '[', ']') FROM meta AS m JOIN docs ON docs.rowid = m.id "
           "WHERE docs MATCH 'fox' ORDER BY m.id",
           // The query text read from the other table's row.
           "SELECT meta.id, docs.rowid, bm25(docs), highlight(docs, 1, '<', '>') FROM meta, docs "
           "WHERE docs MATCH meta.term ORDER BY meta.id, docs.rowid",
           "SELECT meta.id, count(*) FROM meta JOIN docs ON docs MATCH meta.term GROUP BY meta.id ORDER BY meta.id",
       })
    EXPECT_TRUE(near_same(pair, sql));
}

// An fts4 table's offsets and matchinfo (not in the oracle).
TEST(Fts5Sql, Fts4FunctionsInSelect) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch("CREATE VIRTUAL TABLE t USING fts4(a, b);"
                              "INSERT INTO t(docid, a, b) VALUES(7, 'red apple', 'green apple tree');"));
  Result<Outcome> got = c.query("SELECT docid, offsets(t), length(matchinfo(t)) FROM t WHERE t MATCH 'apple'");
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->rows.size(), 1u);
  EXPECT_EQ(testing::cell_of(got->rows[0][0]), oracle::Cell::of_integer(7));
  EXPECT_EQ(testing::cell_of(got->rows[0][1]), oracle::Cell::of_text("0 0 4 5 1 0 6 5"));
  EXPECT_EQ(testing::cell_of(got->rows[0][2]), oracle::Cell::of_integer(32));  // (2 + 3 × 2 columns) × 4 bytes
  // A docid written moves the row.
  ASSERT_TRUE(c.execute_batch("UPDATE t SET docid = 9 WHERE docid = 7"));
  Result<Outcome> moved = c.query("SELECT rowid, docid FROM t WHERE t MATCH 'tree'");
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(testing::cells_of(moved->rows),
            (std::vector<oracle::Row>{{oracle::Cell::of_integer(9), oracle::Cell::of_integer(9)}}));
  Result<Outcome> unknown = c.query("SELECT nosuch(t) FROM t WHERE t MATCH 'apple'");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(std::string(unknown.error().message()), "no such function: nosuch");
}

TEST(Fts5Sql, OrOfEqualitiesAndRankOrder) {
  EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE VIRTUAL TABLE f USING fts5(d, e)",
                       "INSERT INTO f VALUES('x', 'one'), ('y', 'two'), ('z', 'three'), ('x y', 'four')",
                       "SELECT rowid, d FROM f WHERE d = 'x' OR d = 'y' ORDER BY rowid",
                       "SELECT rowid FROM f WHERE d IN ('x', 'z') ORDER BY rowid",
                       "SELECT rowid FROM f WHERE d = 'x' OR e = 'three' ORDER BY rowid",
                       "SELECT rowid FROM f WHERE f = 'x' ORDER BY rowid",
                       "SELECT rowid FROM f WHERE f = 'x' OR f = 'y' ORDER BY rowid",
                       "SELECT rowid FROM f WHERE f IN ('x', 'three') ORDER BY rowid",
                       "SELECT rowid FROM f WHERE (d = 'x' OR d = 'y') AND f MATCH 'y' ORDER BY rowid",
                   });
  // The module hands its rows out in rank order: no sort follows.
  for (const char* sql : {"EXPLAIN QUERY PLAN SELECT rowid FROM f WHERE f MATCH 'x' ORDER BY rank",
                          "EXPLAIN QUERY PLAN SELECT rowid FROM f WHERE f = 'x' ORDER BY rank LIMIT 3"}) {
    Result<Outcome> plan = pair.connection.query(sql);
    ASSERT_TRUE(plan) << plan.error().to_string();
    for (const tree::OwnedRow& row : plan->rows)
      EXPECT_EQ(testing::cell_of(row.back()).bytes.find("ORDER BY"), std::string::npos) << sql;
  }
  for (const char* sql : {
           "SELECT rowid, rank FROM f WHERE f MATCH 'x OR y' ORDER BY rank LIMIT 2",
           "SELECT rowid, rank FROM f WHERE f MATCH 'x OR y OR one' ORDER BY rank",
           "SELECT rowid, rank FROM f WHERE f MATCH 'x OR y OR one' ORDER BY rank DESC",
           "SELECT rowid, rank FROM f WHERE f MATCH 'x OR y OR one' ORDER BY rank, rowid DESC",
           "SELECT rowid, bm25(f) FROM f WHERE f IN ('x', 'y OR two') ORDER BY rank, rowid",
       })
    EXPECT_TRUE(near_same(pair, sql));
}

// An external content table's columns found by name through the catalog
// (in another order, beside an INTEGER PRIMARY KEY), for reads, the
// functions, rebuild and deletes; fts5vocab names the target's columns.
TEST(Fts5Sql, ExternalContentAndVocabularyColumns) {
  EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE TABLE Src(a, id INTEGER PRIMARY KEY, b)",
                       "INSERT INTO Src VALUES('alpha beta', 1, 'gamma'), ('beta delta', 2, 'alpha one'),"
                       "('epsilon', 3, 'beta beta')",
                       "CREATE VIRTUAL TABLE ex USING fts5(b, a, content='src')",
                       "INSERT INTO ex(ex) VALUES('rebuild')",
                       "SELECT rowid, a, b FROM ex WHERE ex MATCH 'alpha' ORDER BY rowid",
                       "SELECT rowid, highlight(ex, 0, '[', ']'), highlight(ex, 1, '<', '>') FROM ex "
                       "WHERE ex MATCH 'beta' ORDER BY rowid",
                       "SELECT * FROM ex ORDER BY rowid",
                       "DELETE FROM ex WHERE rowid = 2",
                       "SELECT rowid FROM ex WHERE ex MATCH 'alpha OR beta' ORDER BY rowid",
                       "INSERT INTO ex(rowid, b, a) VALUES(4, 'zeta', 'eta')",
                       "SELECT rowid FROM ex WHERE ex MATCH 'zeta' ORDER BY rowid",
                       "CREATE VIRTUAL TABLE ft USING fts5(title, body)",
                       "INSERT INTO ft VALUES('red fox', 'a red hen'), ('blue', 'red sky at night')",
                       "CREATE VIRTUAL TABLE vc USING fts5vocab(ft, 'col')",
                       "CREATE VIRTUAL TABLE vi USING fts5vocab(ft, 'instance')",
                       "SELECT * FROM vc ORDER BY term, col",
                       "SELECT * FROM vi ORDER BY term, doc, col, offset",
                   });
}

// fts5vocab reads another table's shadow tables: an ordinary table named
// after the vocabulary table and a suffix is not one of its shadow tables,
// stays through VACUUM and DROP TABLE, and keeps its rows.
TEST(Fts5Sql, AdoptedShadowTablesStayWithTheirOwners) {
  EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE VIRTUAL TABLE ft USING fts5(body)",
                       "INSERT INTO ft VALUES('one two'), ('two three')",
                       "CREATE TABLE v_data(x)",
                       "INSERT INTO v_data VALUES('kept')",
                       "CREATE VIRTUAL TABLE v USING fts5vocab(ft, 'row')",
                       "SELECT * FROM v ORDER BY term",
                   });
  EXPECT_FALSE(vtab::is_shadow_table(pair.ours.state(), 0, "v_data"));
  EXPECT_FALSE(vtab::is_shadow_table(pair.ours.state(), 0, "v_idx"));
  EXPECT_TRUE(vtab::is_shadow_table(pair.ours.state(), 0, "ft_data"));
  run_script(pair, {
                       "VACUUM",
                       "SELECT * FROM v_data",
                       "SELECT * FROM v ORDER BY term",
                       "DROP TABLE v",
                       "SELECT * FROM v_data",
                       "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'ft%' ORDER BY name",
                       "SELECT rowid FROM ft WHERE ft MATCH 'two' ORDER BY rowid",
                   });
}

// Inside a batch a prefix query sees the batch's rows; a multi-row INSERT
// failing on its second row leaves nothing of its first, and a statement
// that wrote out the rows earlier statements left held ('rebuild', then a
// command that fails) loses none of them; COMMIT keeps the rest and the
// index checks clean.
TEST(Fts5Sql, BatchReadsItsRowsAndAFailedInsertLeavesNothing) {
  EnginePair pair = memory_pair();
  run_script(pair, {
                       "CREATE VIRTUAL TABLE d USING fts5(body)",
                       "INSERT INTO d(rowid, body) VALUES(1, 'settled words')",
                       "BEGIN",
                       "INSERT INTO d(rowid, body) VALUES(2, 'prefixword here')",
                       "SELECT rowid FROM d WHERE d MATCH 'prefix*'",
                   });
  const char* failing = "INSERT INTO d(rowid, body) VALUES(3, 'ghost row'), (1, 'duplicate rowid')";
  const oracle::QueryResult theirs = pair.sqlite.query(failing);
  Result<Outcome> mine = pair.connection.query(failing);
  ASSERT_FALSE(theirs.status.ok());
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().extended_code & 0xFF, theirs.status.code & 0xFF);
  run_script(pair, {"INSERT INTO d(rowid, body) VALUES(4, 'held before the rebuild')"});
  const char* rebuild_then_fail = "INSERT INTO d(d) VALUES('rebuild'), ('no such command')";
  EXPECT_FALSE(pair.sqlite.query(rebuild_then_fail).status.ok());
  EXPECT_FALSE(pair.connection.query(rebuild_then_fail));
  run_script(pair, {
                       "SELECT rowid FROM d WHERE d MATCH 'held OR rebuild' ORDER BY rowid",
                       "SELECT rowid FROM d WHERE d MATCH 'ghost OR prefix* OR settled' ORDER BY rowid",
                       "SELECT count(*) FROM d",
                       "COMMIT",
                       "SELECT rowid, body FROM d WHERE d MATCH 'ghost OR prefixword OR words OR held' ORDER BY rowid",
                       "INSERT INTO d(d) VALUES('integrity-check')",
                   });
}

// After the top 2,000 of 10,000 rows are deleted (a quarter of both in
// sanitizer builds), rows inserted without a rowid take numbers no
// remaining row has.
TEST(Fts5Sql, AutomaticRowidsAfterDeletingTheTopRows) {
  const int rows = 10000 / kSizeDivisor;
  const int kept = rows - 2000 / kSizeDivisor;
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch(
      "CREATE VIRTUAL TABLE d USING fts5(body);"
      "INSERT INTO d(body) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
      std::to_string(rows) + ") SELECT 'old w' || (x % 97) FROM n; DELETE FROM d WHERE rowid > " +
      std::to_string(kept) + "; INSERT INTO d(body) VALUES('fresh one'), ('fresh two'); BEGIN; DELETE FROM d WHERE rowid > " +
      std::to_string(kept - 10) + " AND body MATCH 'old'; INSERT INTO d(body) VALUES('fresh three'); COMMIT;"));
  Result<Outcome> counts = c.query(
      "SELECT count(*), (SELECT count(*) FROM d WHERE d MATCH 'old'), (SELECT count(*) FROM d WHERE d MATCH 'fresh') FROM d");
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(testing::cells_of(counts->rows),
            (std::vector<oracle::Row>{{oracle::Cell::of_integer(kept - 10 + 3), oracle::Cell::of_integer(kept - 10),
                                       oracle::Cell::of_integer(3)}}));
  EXPECT_TRUE(c.execute_batch("INSERT INTO d(d) VALUES('integrity-check')"));
}

// A forked child and the parent take turns inserting into one full-text
// table on a file: each sees the other's rows, and ranks with the totals the
// other's commits changed (bm25 as SQLite computes it over the same rows).
TEST(Fts5Sql, TwoProcessesTakingTurnsKeepTheTotals) {
  char name[] = "/tmp/qv_fts5_XXXXXX";
  const std::string dir = mkdtemp(name);
  const std::string path = dir + "/fts.tvb";
  const auto text_of_turn = [](int n) {
    return "INSERT INTO d(rowid, body) VALUES(" + std::to_string(n + 1) + ", 'shared word" +
           std::string(static_cast<std::size_t>(n % 4), 'x') + " turn" + std::to_string(n) +
           (n % 3 == 0 ? " shared again" : "") + "')";
  };
  {
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->connect().execute_batch("CREATE VIRTUAL TABLE d USING fts5(body)"));
  }
  constexpr int kTurns = 8;
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  const auto [child, from_child] = testing::spawn([&](int report) {
    close(to_child[1]);
    auto db = connect::Database::open(path);
    if (!db) _exit(2);
    connect::Connection c = db->connect();
    for (int turn = 0; turn < kTurns; ++turn) {
      char go = 0;
      if (read(to_child[0], &go, 1) != 1) _exit(3);
      // Rank first, so the totals are cached before the other's next commit.
      if (!c.query("SELECT bm25(d) FROM d WHERE d MATCH 'shared'")) _exit(4);
      if (!c.execute_batch(text_of_turn(2 * turn + 1))) _exit(5);
      if (write(report, &go, 1) != 1) _exit(6);
    }
    _exit(0);
  });
  close(to_child[0]);
  ASSERT_GE(child, 0);
  auto db = connect::Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  ASSERT_TRUE(pair.sqlite.query("CREATE VIRTUAL TABLE d USING fts5(body)").status.ok());
  bool in_step = true;
  for (int turn = 0; turn < kTurns && in_step; ++turn) {
    ASSERT_TRUE(pair.connection.query("SELECT bm25(d) FROM d WHERE d MATCH 'shared'"));
    ASSERT_TRUE(pair.connection.execute_batch(text_of_turn(2 * turn)));
    ASSERT_TRUE(pair.sqlite.query(text_of_turn(2 * turn)).status.ok());
    char go = 1;
    ASSERT_EQ(write(to_child[1], &go, 1), 1);
    in_step = read(from_child, &go, 1) == 1;
    ASSERT_TRUE(pair.sqlite.query(text_of_turn(2 * turn + 1)).status.ok());
    EXPECT_TRUE(near_same(pair, "SELECT rowid, bm25(d) FROM d WHERE d MATCH 'shared OR turn3' ORDER BY rowid"))
        << "turn " << turn;
  }
  close(to_child[1]);
  close(from_child);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed";
  EXPECT_TRUE(pair.same("SELECT count(*) FROM d"));
  EXPECT_TRUE(pair.same("INSERT INTO d(d) VALUES('integrity-check')"));
  EXPECT_TRUE(near_same(pair, "SELECT rowid, bm25(d) FROM d WHERE d MATCH 'word OR wordxx' ORDER BY rowid"));
  std::filesystem::remove_all(dir);
}

// A tokenizer that wraps porter in porter thousands of times is built once
// and stems as one porter does on words a second stemming leaves alone.
TEST(Fts5Sql, PorterWrappingItselfManyTimes) {
  EnginePair pair = memory_pair();
  std::string porters;
  for (int i = 0; i < 20000; ++i) porters += "porter ";
  const std::string create = "CREATE VIRTUAL TABLE deep USING fts5(a, tokenize=\"" + porters + "unicode61\")";
  EXPECT_TRUE(pair.same(create));
  run_script(pair, {
      "INSERT INTO deep VALUES('running runs'), ('walked away')",
      "SELECT rowid FROM deep WHERE deep MATCH 'run'",
      "SELECT rowid FROM deep WHERE deep MATCH 'walking'",
      "CREATE VIRTUAL TABLE mixed USING fts5(a, tokenize='PORTER Porter ascii')",
      "INSERT INTO mixed VALUES('running runs')",
      "SELECT rowid FROM mixed WHERE mixed MATCH 'run'",
  });
}

}  // namespace
}  // namespace qv::engine

namespace qv::engine {
namespace {

// A prefix query on a column after an UPDATE of every row, past the
// pending-term flush, with column filters and prefix indexes, after the
// UPDATE committed and inside its own transaction.
TEST(Fts5Sql, PrefixQueriesAfterEveryRowIsUpdated) {
  for (const char* options : {"", ", prefix='2 3'"}) {
    EnginePair pair = memory_pair();
    run_script(pair, {
                         (std::string("CREATE VIRTUAL TABLE f USING fts5(a, b") + options + ")").c_str(),
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
                         "INSERT INTO f(rowid, a, b) SELECT i, 'alpha' || (i % 7) || ' beta', "
                         "CASE i % 3 WHEN 0 THEN 'alps' ELSE 'gamma al' END FROM n",
                         "UPDATE f SET a = a || ' alpaca', b = 'betty ' || b",
                         "SELECT count(*) FROM f WHERE f MATCH 'a:alp*'",
                         "SELECT rowid FROM f WHERE f MATCH 'b:al*' ORDER BY rowid LIMIT 5 OFFSET 10",
                         "SELECT count(*) FROM f WHERE f MATCH '{a b}:bet*'",
                         "SELECT count(*) FROM f WHERE f MATCH '- a:al*'",
                         "BEGIN",
                         "UPDATE f SET b = b || ' alto' WHERE rowid % 2 = 0",
                         "SELECT count(*) FROM f WHERE f MATCH 'b:alt*'",
                         "SELECT rowid FROM f WHERE f MATCH '^al*' ORDER BY rowid LIMIT 3",
                         "COMMIT",
                         "SELECT count(*) FROM f WHERE f MATCH 'b:al* AND a:alpha3*'",
                     });
  }
}

}  // namespace
}  // namespace qv::engine
