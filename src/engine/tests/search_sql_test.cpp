// The hybrid search table through SQL: CREATE VIRTUAL TABLE ... USING
// quorvandel_search, lexical, vector and hybrid searches with facets, k,
// recall and rank order; writes, commands and rolled-back
// batches; one search constraint of a kind, a question without a search;
// an index USING quorvandel_hnsw following its table; the assembled index
// kept across autocommit writes; a fresh open and a forked writer answering
// like the open that searched all along.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/crash_fixture.h"
#include "engine/tests/search_sql.h"

namespace qv::engine {
namespace {

using testing::connected_search_table;
using testing::ids;
using testing::json_vector;
using testing::lines;
using testing::runs;

struct Dir {
  std::string path;
  Dir() {
    char name[] = "/tmp/qv_search_sql_XXXXXX";
    path = mkdtemp(name);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

connect::Database opened(const std::string& path) {
  auto db = connect::Database::open(path);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::ranges::sort(v);
  return v;
}

// Five rows: texts, a facet and (all but the last) a vector.
void fill_docs(connect::Connection& c) {
  ASSERT_TRUE(runs(c, "CREATE VIRTUAL TABLE docs USING quorvandel_search(title, body, lang facet, dims = 3, "
                      "metric = l2, mode = exact)"));
  ASSERT_TRUE(runs(c, "INSERT INTO docs(rowid, title, body, lang, vector) VALUES"
                      "(1, 'red fox', 'the quick red fox', 'en', '[1, 0, 0]'),"
                      "(2, 'blue whale', 'a big blue whale', 'en', '[0, 1, 0]'),"
                      "(3, 'red panda', 'a red panda sleeps', 'fr', '[0.9, 0.1, 0]'),"
                      "(4, 'green tree', 'a tall green tree', 'fr', '[0, 0, 1]'),"
                      "(5, 'red car', 'a fast red car', 'en', NULL)"));
}

TEST(SearchSql, LexicalVectorHybridAndFacetSearches) {
  connect::Database db = opened(":memory:");
  connect::Connection c = db.connect();
  fill_docs(c);

  EXPECT_EQ(sorted(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'red'")), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(sorted(ids(c, "SELECT rowid FROM docs WHERE docs = 'red'")), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'red' AND lang = 'fr'"), std::vector<std::int64_t>{3});
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'whale OR tree' AND lang = 'en'"),
            std::vector<std::int64_t>{2});
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'red' AND k = 1").size(), 1u);

  // Exact nearest neighbours by l2, best first; k caps the rows.
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE vector = '[1, 0, 0]' AND k = 2 ORDER BY rank"),
            (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE vector = '[0, 0, 0.9]' AND k = 1"), std::vector<std::int64_t>{4});
  // Hybrid: the row found both ways comes first; each way's rows are among the hits.
  const auto hybrid =
      ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'whale' AND vector = '[0, 0.2, 1]' AND k = 2 ORDER BY rank");
  EXPECT_EQ(sorted(hybrid), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'fox' AND vector = '[0.9, 0.1, 0]' AND k = 2 ORDER BY rank")
                .front(),
            1);
  // The hidden columns give back the query's k and recall; rank ascends.
  EXPECT_EQ(lines(c, "SELECT rowid, k, recall, question FROM docs WHERE vector = '[0, 1, 0]' AND recall = 0.5 AND k = 1"),
            std::vector<std::string>{"2|1|0.500000|NULL|"});
  const auto ranks = lines(c, "SELECT rank FROM docs WHERE docs MATCH 'red' ORDER BY rank");
  ASSERT_EQ(ranks.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(ranks, {}, [](const std::string& r) { return std::stod(r); }));

  // Rows read back whole; a full scan and a rowid lookup have no rank.
  EXPECT_EQ(lines(c, "SELECT title, body, lang, vector IS NULL FROM docs WHERE rowid = 5"),
            std::vector<std::string>{"red car|a fast red car|en|1|"});
  EXPECT_EQ(lines(c, "SELECT hex(vector) FROM docs WHERE rowid = 4"),
            std::vector<std::string>{"00000000000000000000803F|"});
  EXPECT_EQ(lines(c, "SELECT count(*), count(rank) FROM docs"), std::vector<std::string>{"5|0|"});
  EXPECT_EQ(lines(c, "SELECT count(*) FROM docs WHERE lang = 'fr'"), std::vector<std::string>{"2|"});
}

TEST(SearchSql, RefusalsOfTheQueryShape) {
  connect::Database db = opened(":memory:");
  connect::Connection c = db.connect();
  fill_docs(c);
  ASSERT_TRUE(runs(c, "CREATE VIRTUAL TABLE plain USING quorvandel_search(body)"));
  struct Case {
    const char* sql;
    PrimaryCode code;
    const char* message;
  };
  const Case cases[] = {
      // Only the first search constraint is the module's; the engine cannot check a second MATCH.
      {"SELECT rowid FROM docs WHERE docs MATCH 'red' AND docs MATCH 'fox'", PrimaryCode::Misuse,
       "the module did not apply a Match constraint and the engine cannot"},
      {"SELECT rowid FROM docs WHERE question = 'why'", PrimaryCode::Misuse,
       "quorvandel_search: question needs candidates to rerank. Add a MATCH constraint, a vector constraint, or both, "
       "so the search finds rows for the reranker to reorder"},
      {"SELECT rowid FROM plain WHERE vector = '[1]'", PrimaryCode::Error,
       "quorvandel_search: this table was declared without a vector width"},
  };
  for (const Case& k : cases) {
    Result<Outcome> refused = c.query(k.sql);
    ASSERT_FALSE(refused) << k.sql;
    EXPECT_EQ(refused.error().code(), k.code) << k.sql << ": " << refused.error().to_string();
    EXPECT_EQ(std::string(refused.error().message()), k.message) << k.sql;
  }
}

TEST(SearchSql, WritesCommandsAndRolledBackBatches) {
  connect::Database db = opened(":memory:");
  connect::Connection c = db.connect();
  fill_docs(c);
  ASSERT_TRUE(runs(c, "UPDATE docs SET title = 'blue car', body = 'a slow blue car' WHERE rowid = 5; DELETE FROM docs WHERE rowid = 1;"
                      "UPDATE docs SET rowid = 30 WHERE rowid = 3"));
  EXPECT_EQ(sorted(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'red'")), (std::vector<std::int64_t>{30}));
  EXPECT_EQ(sorted(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'blue'")), (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE vector = '[1, 0, 0]' AND k = 1"), std::vector<std::int64_t>{30});
  EXPECT_EQ(ids(c, "SELECT rowid FROM docs"), (std::vector<std::int64_t>{2, 4, 5, 30}));

  // A rolled-back batch and a rolled-back savepoint leave no trace in the searches.
  ASSERT_TRUE(runs(c, "BEGIN; INSERT INTO docs(rowid, body) VALUES(40, 'red again'); ROLLBACK"));
  ASSERT_TRUE(runs(c, "BEGIN; INSERT INTO docs(rowid, body) VALUES(41, 'red kept'); SAVEPOINT s;"
                      "INSERT INTO docs(rowid, body) VALUES(42, 'red dropped'); DELETE FROM docs WHERE rowid = 30;"
                      "ROLLBACK TO s; COMMIT"));
  EXPECT_EQ(sorted(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'red'")), (std::vector<std::int64_t>{30, 41}));

  // The commands: a clean integrity check, a rebuild that answers alike, an unknown command refused.
  ASSERT_TRUE(runs(c, "INSERT INTO docs(docs) VALUES('integrity-check')"));
  ASSERT_TRUE(runs(c, "INSERT INTO docs(docs) VALUES('rebuild')"));
  EXPECT_EQ(sorted(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'red'")), (std::vector<std::int64_t>{30, 41}));
  EXPECT_FALSE(c.execute_batch("INSERT INTO docs(docs) VALUES('no such command')"));
}

// An index USING quorvandel_hnsw is a search table over the column: each
// row's id as its one text column, its vector, and nothing else; it follows
// inserts, updates (of the vector and of the row id) and deletes.
TEST(SearchSql, AnHnswIndexFollowsItsTable) {
  Dir dir;
  const std::string path = dir.path + "/hnsw.tvb";
  std::mt19937_64 rng = testing::seeded(39);
  std::uniform_real_distribution<float> coordinate(-1, 1);
  const auto random_vector = [&] {
    return std::vector<float>{coordinate(rng), coordinate(rng), coordinate(rng), coordinate(rng)};
  };
  const auto follows = [](connect::Connection& c) {
    const auto indexed = lines(c, "SELECT rowid, body, hex(vector) FROM v ORDER BY rowid");
    const auto source = lines(c, "SELECT id, id, hex(emb) FROM items WHERE emb IS NOT NULL ORDER BY id");
    if (indexed == source) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << indexed.size() << " indexed rows, " << source.size() << " in the table";
  };
  {
    connect::Database db = opened(path);
    connect::Connection c = db.connect();
    ASSERT_TRUE(runs(c, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, emb VECTOR(4))"));
    for (int i = 1; i <= 20; ++i) {
      ASSERT_TRUE(runs(c, "INSERT INTO items VALUES(" + std::to_string(i) + ", 'n', " +
                              (i % 7 == 0 ? std::string("NULL") : json_vector(random_vector())) + ")"));
    }
    ASSERT_TRUE(runs(c, "CREATE INDEX v ON items USING quorvandel_hnsw (emb) WITH (metric = l2)"));
    EXPECT_EQ(lines(c, "SELECT sql FROM sqlite_schema WHERE name = 'v'"),
              std::vector<std::string>{"CREATE VIRTUAL TABLE v USING quorvandel_search(body, dims=4, source=items, "
                                       "source_column=emb, metric=l2, mode=approximate)|"});
    ASSERT_TRUE(follows(c));
    for (int step = 0; step < 40; ++step) {
      const std::string id = std::to_string(1 + rng() % 30);
      switch (rng() % 5) {
        case 0: ASSERT_TRUE(runs(c, "DELETE FROM items WHERE id = " + id)); break;
        case 1:
          ASSERT_TRUE(runs(c, "UPDATE OR IGNORE items SET id = " + std::to_string(31 + rng() % 30) + " WHERE id = " + id));
          break;
        case 2: ASSERT_TRUE(runs(c, "UPDATE items SET emb = NULL WHERE id = " + id)); break;
        default:
          ASSERT_TRUE(runs(c, "INSERT OR REPLACE INTO items VALUES(" + id + ", 'n', " + json_vector(random_vector()) + ")"));
      }
      if (step % 20 == 19) {
        ASSERT_TRUE(runs(c, "BEGIN; UPDATE items SET emb = " + json_vector(random_vector()) + " WHERE id % 2 = 0; ROLLBACK"));
      }
      if (step % 4 == 3) {
        ASSERT_TRUE(follows(c)) << "step " << step;
      }
    }
    ASSERT_TRUE(runs(c, "INSERT INTO v(v) VALUES('integrity-check')"));
  }
  connect::Database db = opened(path);
  connect::Connection c = db.connect();
  ASSERT_TRUE(follows(c));
  // Each indexed vector is its own nearest neighbour.
  for (const std::string& line : lines(c, "SELECT id, hex(emb) FROM items WHERE emb IS NOT NULL LIMIT 5")) {
    const std::string id = line.substr(0, line.find('|'));
    const std::string hex = line.substr(line.find('|') + 1, line.size() - line.find('|') - 2);
    EXPECT_EQ(lines(c, "SELECT rowid FROM v WHERE vector = x'" + hex + "' AND k = 1"), std::vector<std::string>{id + "|"});
  }
}

// An autocommit write commits the table, which keeps its assembled index: the
// next search applies the new row in place and reads no segment again.
TEST(SearchSql, ASearchAfterAnAutocommitInsertKeepsTheAssembledIndex) {
  connect::Database db = opened(":memory:");
  connect::Connection c = db.connect();
  fill_docs(c);
  ASSERT_EQ(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'fox'"), std::vector<std::int64_t>{1});
  search::SearchTable* table = connected_search_table(db, "docs");
  ASSERT_NE(table, nullptr);
  const std::uint64_t assembled = table->cache().assemblies();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(runs(c, "INSERT INTO docs(rowid, body) VALUES(" + std::to_string(10 + i) + ", 'another fox')"));
    EXPECT_EQ(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'fox'").size(), 2u + i);
  }
  EXPECT_EQ(table->cache().assemblies(), assembled);
  ASSERT_TRUE(runs(c, "BEGIN; DELETE FROM docs WHERE rowid = 10; COMMIT"));
  EXPECT_EQ(sorted(ids(c, "SELECT rowid FROM docs WHERE docs MATCH 'fox'")), (std::vector<std::int64_t>{1, 11, 12}));
  EXPECT_EQ(table->cache().assemblies(), assembled);
}

// The rows of a small random model, searched three ways: exact nearest
// neighbours, a word and a facet. The parent writes random batches; a
// forked child writes and commits between the parent's searches; after each
// turn the parent's searches equal the model's, and a fresh open answers
// like the parent's open, whose assembled index served every turn.
struct Model {
  std::map<std::int64_t, std::pair<std::string, std::vector<float>>> rows;  // rowid -> (word, vector)
};

constexpr const char* kWords[] = {"amber", "basalt", "cobalt", "dune"};

std::vector<std::int64_t> nearest(const Model& m, const std::vector<float>& q, std::size_t k) {
  std::vector<std::pair<float, std::int64_t>> d;
  for (const auto& [id, row] : m.rows) {
    float s = 0;
    for (std::size_t i = 0; i < q.size(); ++i) s += (row.second[i] - q[i]) * (row.second[i] - q[i]);
    d.emplace_back(s, id);
  }
  std::ranges::sort(d);
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < d.size() && i < k; ++i) out.push_back(d[i].second);
  return out;
}

std::vector<std::int64_t> with_word(const Model& m, const std::string& word) {
  std::vector<std::int64_t> out;
  for (const auto& [id, row] : m.rows)
    if (row.first == word) out.push_back(id);
  return out;
}

// The model read back from the table's own rows (the child's writes included).
Model model_of(connect::Connection& c) {
  Model m;
  auto out = c.query("SELECT rowid, body, vector FROM docs");
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return m;
  for (const tree::OwnedRow& r : out->rows) {
    const auto bytes = r.at(2).view().bytes();
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    m.rows[r.at(0).view().as_integer()] = {testing::shown(r.at(1)), v};
  }
  return m;
}

::testing::AssertionResult answers_like(connect::Connection& c, const Model& m, std::mt19937_64& rng) {
  std::uniform_real_distribution<float> coordinate(-1, 1);
  for (int probe = 0; probe < 3; ++probe) {
    const std::vector<float> q{coordinate(rng), coordinate(rng), coordinate(rng)};
    const auto got = ids(c, "SELECT rowid FROM docs WHERE vector = " + json_vector(q) + " AND k = 5 ORDER BY rank");
    if (got != nearest(m, q, 5)) return ::testing::AssertionFailure() << "nearest of " << json_vector(q);
  }
  for (const char* word : kWords) {
    const auto got = sorted(ids(c, std::string("SELECT rowid FROM docs WHERE docs MATCH '") + word + "' AND k = 1000"));
    if (got != with_word(m, word)) return ::testing::AssertionFailure() << "rows of " << word;
  }
  if (auto check = c.execute_batch("INSERT INTO docs(docs) VALUES('integrity-check')"); !check)
    return ::testing::AssertionFailure() << check.error().to_string();
  return ::testing::AssertionSuccess();
}

TEST(SearchSql, AFreshOpenAndAForkedWriterAnswerLikeTheCachedOpen) {
  Dir dir;
  const std::string path = dir.path + "/model.tvb";
  std::mt19937_64 rng = testing::seeded(3939);
  {
    connect::Database db = opened(path);
    connect::Connection c = db.connect();
    ASSERT_TRUE(runs(c, "CREATE VIRTUAL TABLE docs USING quorvandel_search(body, dims = 3, metric = l2, mode = exact, "
                        "compact = 4, segment_merge = 2, merge_budget = 3)"));
  }
  const auto row_values = [](std::mt19937_64& r, std::int64_t id) {
    std::uniform_real_distribution<float> coordinate(-1, 1);
    const std::vector<float> v{coordinate(r), coordinate(r), coordinate(r)};
    return "(" + std::to_string(id) + ", '" + kWords[r() % 4] + "', " + json_vector(v) + ")";
  };
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  constexpr int kTurns = 6;
  const auto [child, from_child] = testing::spawn([&](int report) {
    close(to_child[1]);
    std::mt19937_64 r(7);
    auto db = connect::Database::open(path);
    if (!db) _exit(2);
    connect::Connection c = db->connect();
    for (int turn = 0; turn < kTurns; ++turn) {
      char go = 0;
      if (read(to_child[0], &go, 1) != 1) _exit(3);
      std::string sql = "INSERT INTO docs(rowid, body, vector) VALUES" + row_values(r, 1000 + 3 * turn);
      sql += ", " + row_values(r, 1001 + 3 * turn) + ", " + row_values(r, 1002 + 3 * turn);
      if (!c.execute_batch("BEGIN; " + sql + "; DELETE FROM docs WHERE rowid = " + std::to_string(1000 + 3 * turn - 2) +
                           "; COMMIT"))
        _exit(4);
      // The child searches too, so its open keeps an assembled index across the parent's commits.
      if (!c.query("SELECT rowid FROM docs WHERE docs MATCH 'amber'")) _exit(5);
      if (write(report, &go, 1) != 1) _exit(6);
    }
    _exit(0);
  });
  close(to_child[0]);
  ASSERT_GE(child, 0);
  // However the parent's part ends, the child reads the end of its pipe and stops.
  struct Reaped {
    pid_t pid;
    int to, from;
    int status = -1;
    ~Reaped() { finish(); }
    void finish() {
      if (pid < 0) return;
      close(to);
      close(from);
      waitpid(pid, &status, 0);
      pid = -1;
    }
  } reaped{child, to_child[1], from_child};
  {
    connect::Database db = opened(path);
    connect::Connection c = db.connect();
    std::int64_t next_id = 1;
    bool in_step = true;
    for (int turn = 0; turn < kTurns && in_step; ++turn) {
      // A random batch of the parent's: inserts, updates (of the row id too) and deletes, some rolled back.
      std::string sql = "BEGIN;";
      for (int i = 0; i < 8; ++i) {
        const std::string some = std::to_string(1 + rng() % static_cast<std::uint64_t>(next_id));
        switch (rng() % 6) {
          case 0: sql += "DELETE FROM docs WHERE rowid = " + some + ";"; break;
          case 1:
            sql += "UPDATE OR IGNORE docs SET rowid = " + std::to_string(500 + rng() % 100) + " WHERE rowid = " + some + ";";
            break;
          case 2: sql += "UPDATE docs SET body = '" + std::string(kWords[rng() % 4]) + "' WHERE rowid = " + some + ";"; break;
          default: sql += "INSERT INTO docs(rowid, body, vector) VALUES" + row_values(rng, next_id++) + ";";
        }
        if (i == 3) sql += "SAVEPOINT s;";
      }
      sql += rng() % 3 == 0 ? "ROLLBACK TO s; COMMIT" : rng() % 4 == 0 ? "ROLLBACK" : "COMMIT";
      ASSERT_TRUE(runs(c, sql));
      const Model before = model_of(c);
      ASSERT_TRUE(answers_like(c, before, rng)) << "turn " << turn << " before the child";

      char go = 1;
      ASSERT_EQ(write(to_child[1], &go, 1), 1);
      in_step = read(from_child, &go, 1) == 1;
      const Model after = model_of(c);
      // The child's three rows, less the one of its previous turn it deleted.
      EXPECT_EQ(after.rows.size(), before.rows.size() + (turn == 0 ? 3 : 2)) << "turn " << turn;
      ASSERT_TRUE(answers_like(c, after, rng)) << "turn " << turn << " after the child";
      auto fresh_db = connect::Database::open(path);
      ASSERT_TRUE(fresh_db) << fresh_db.error().to_string();
      connect::Connection fresh = fresh_db->connect();
      std::mt19937_64 same = rng;
      ASSERT_TRUE(answers_like(fresh, after, same)) << "turn " << turn << " on a fresh open";
    }
    ASSERT_TRUE(in_step) << "the child stopped early";
  }
  reaped.finish();
  ASSERT_TRUE(WIFEXITED(reaped.status));
  EXPECT_EQ(WEXITSTATUS(reaped.status), 0) << "the child failed";
}

}  // namespace
}  // namespace qv::engine
