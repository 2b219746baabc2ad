// Vector indexes seen from the table: a table's vector index is listed among
// its indexes, the planner answers ORDER BY vector_distance_cos(col, q)
// LIMIT k through it, and what it answers equals an exhaustive search after
// random writes that reach the index through OR REPLACE under another row
// id, upserts, triggers and foreign-key cascades. The places that walk a table's
// indexes for their trees pass over it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/tests/vector_index_fixture.h"

namespace qv::engine {
namespace {

std::string search_of(float a, float b, float c, float d) { return vector_literal(a, b, c, d); }

TEST(VectorIndexPlan, NearestNeighbourQueriesUseTheIndex) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, emb VECTOR(4))"));
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs VALUES(1, 'east', " + vector_literal(1, 0, 0, 0) + "), (2, 'north', " +
                              vector_literal(0, 1, 0, 0) + "), (3, 'none', NULL), (4, 'near east', " +
                              vector_literal(0.9f, 0.2f, 0, 0) + ")"));
  // Every list probed: the index finds what an exhaustive search finds.
  ASSERT_TRUE(c.execute_batch("CREATE INDEX v ON docs USING ivfflat (emb) WITH (lists = 2, probes = 2)"));
  const std::string q = search_of(1, 0.1f, 0, 0);
  // The candidates are ranked again by the exact distance.
  const std::string kSearched = "SEARCH docs USING VECTOR INDEX v (k=";
  const std::string kRanked = "; USE TEMP B-TREE FOR ORDER BY";
  struct Case {
    std::string sql;
    std::string plan;
  };
  const Case cases[] = {
      {"SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 2",
       kSearched + "2)" + kRanked},
      {"SELECT title FROM docs WHERE id > 1 ORDER BY vector_distance_cos(emb, ?1) LIMIT 1",
       kSearched + "1)" + kRanked},
      {"SELECT id FROM docs INDEXED BY v ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 3",
       kSearched + "3)" + kRanked},
      // Shapes the index cannot answer: another metric, descending, no literal LIMIT, an OFFSET.
      {"SELECT id FROM docs ORDER BY vector_distance_l2(emb, " + q + ") LIMIT 2", "SCAN docs; USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") DESC LIMIT 2",
       "SCAN docs; USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 2 OFFSET 1",
       "SCAN docs; USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT id FROM docs WHERE title = 'east'", "SCAN docs"},
  };
  for (const Case& k : cases) EXPECT_EQ(plan_of(c, k.sql), k.plan) << k.sql;
  EXPECT_EQ(lines(c, "SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 2"),
            (std::vector<std::string>{"1|", "4|"}));
  // The filter is applied to the candidates; enough of them are fetched to fill the LIMIT.
  EXPECT_EQ(lines(c, "SELECT id FROM docs WHERE title <> 'east' ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 2"),
            (std::vector<std::string>{"4|", "2|"}));
  // An array text is searched as the vector it spells; a query of another width finds nothing.
  EXPECT_EQ(lines(c, "SELECT id FROM docs ORDER BY vector_distance_cos(emb, '[0, 1, 0, 0]') LIMIT 1"),
            std::vector<std::string>{"2|"});
  EXPECT_EQ(lines(c, "INSERT INTO docs(title) SELECT title FROM docs ORDER BY vector_distance_cos(emb, " + q +
                         ") LIMIT 1 RETURNING title"),
            std::vector<std::string>{"east|"});
  // A hint on the vector index for a query it cannot answer has no plan.
  Result<Outcome> hinted = c.query("SELECT id FROM docs INDEXED BY v WHERE id = 1");
  ASSERT_FALSE(hinted);
  EXPECT_EQ(std::string(hinted.error().message()), "no query solution");
}

TEST(VectorIndexPlan, TheIndexIsAnIndexOfItsTable) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, tag TEXT UNIQUE, emb VECTOR(4));"
                              "CREATE INDEX by_tag ON docs(tag DESC);"
                              "INSERT INTO docs VALUES(1, 'a', " + vector_literal(1, 0, 0, 0) + "), (2, 'b', " +
                              vector_literal(0, 1, 0, 0) + ")"));
  ASSERT_TRUE(c.execute_batch("CREATE INDEX v ON docs USING ivfflat (emb)"));
  EXPECT_EQ(lines(c, "SELECT name, origin FROM pragma_index_list('docs') ORDER BY name"),
            (std::vector<std::string>{"by_tag|c|", "sqlite_autoindex_docs_1|u|", "v|v|"}));
  // A second declaration is a no-op with IF NOT EXISTS and refused without.
  ASSERT_TRUE(c.execute_batch("CREATE INDEX IF NOT EXISTS v ON docs USING ivfflat (emb)"));
  Result<Outcome> again = c.query("CREATE INDEX v ON docs USING ivfflat (emb)");
  ASSERT_FALSE(again);
  EXPECT_EQ(std::string(again.error().message()), "index v already exists");
  // The trees of the table and its B-tree indexes are what the maintenance statements see.
  EXPECT_EQ(lines(c, "PRAGMA integrity_check"), std::vector<std::string>{"ok|"});
  ASSERT_TRUE(c.execute_batch("ANALYZE; REINDEX; REINDEX docs; VACUUM"));
  EXPECT_EQ(lines(c, "SELECT idx FROM sqlite_stat1 WHERE tbl = 'docs' ORDER BY idx"),
            (std::vector<std::string>{"by_tag|", "sqlite_autoindex_docs_1|"}));
  EXPECT_EQ(lines(c, "SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + search_of(0, 1, 0, 0) + ") LIMIT 1"),
            std::vector<std::string>{"2|"});
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs VALUES(3, 'c', " + vector_literal(0, 0, 1, 0) + ")"));
  EXPECT_TRUE(index_follows(c));
  // The second row removes the first one the same statement wrote: the
  // index takes the changes in the order they were made.
  ASSERT_TRUE(c.execute_batch("INSERT OR REPLACE INTO docs VALUES(5, 'e', " + vector_literal(0, 0, 0, 1) + "), (6, 'e', " +
                              vector_literal(0, 0.5f, 0, 1) + ")"));
  EXPECT_TRUE(index_follows(c));
  EXPECT_EQ(lines(c, "SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + search_of(0, 0, 0, 1) + ") LIMIT 1"),
            std::vector<std::string>{"6|"});
  EXPECT_EQ(lines(c, "PRAGMA integrity_check"), std::vector<std::string>{"ok|"});
  // DROP INDEX drops the virtual table behind it, and with it the entry.
  ASSERT_TRUE(c.execute_batch("DROP INDEX v"));
  EXPECT_EQ(lines(c, "SELECT name FROM sqlite_schema WHERE name LIKE 'v%'"), std::vector<std::string>{});
  EXPECT_EQ(lines(c, "SELECT name FROM pragma_index_list('docs') ORDER BY name"),
            (std::vector<std::string>{"by_tag|", "sqlite_autoindex_docs_1|"}));
  EXPECT_EQ(plan_of(c, "SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + search_of(0, 1, 0, 0) + ") LIMIT 1"),
            "SCAN docs; USE TEMP B-TREE FOR ORDER BY");
}

// The ids nearest q through the index, and by computing every distance
// (the ORDER BY term is no bare distance call, so no index can answer it).
struct Searches {
  std::vector<std::string> indexed;
  std::vector<std::string> exhaustive;
};

Searches search_both(connect::Connection& c, const std::string& q, int k, const std::string& filter) {
  const std::string where = " WHERE emb IS NOT NULL" + filter;
  const std::string limit = " LIMIT " + std::to_string(k);
  return {lines(c, "SELECT id FROM docs" + where + " ORDER BY vector_distance_cos(emb, " + q + ")" + limit),
          lines(c, "SELECT id FROM docs" + where + " ORDER BY vector_distance_cos(emb, " + q + ") + 0" + limit)};
}

TEST(VectorIndexPlan, SearchesEqualAnExhaustiveSearchAfterRandomWrites) {
  // QV_SEED picks another run; the seed is printed with any failure.
  const char* chosen = std::getenv("QV_SEED");
  const std::uint32_t seed = chosen ? static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10)) : 112u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto random_vector = [&] {
    std::uniform_real_distribution<float> f(-1, 1);
    return vector_literal(f(rng), f(rng), f(rng), f(rng));
  };
  auto id = [&] { return std::to_string(rng() % 40 + 1); };
  auto tag = [&] { return "'t" + std::to_string(rng() % 30) + "'"; };
  connect::Database db = memory();
  connect::Connection c = db.connect();
  // docs rows belong to groups; deleting or renumbering a group cascades to
  // its rows. Inserting into feed writes docs through a trigger, deleting
  // from it removes them through another.
  ASSERT_TRUE(c.execute_batch(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE groups(g INTEGER PRIMARY KEY);"
      "CREATE TABLE docs(id INTEGER PRIMARY KEY, tag TEXT UNIQUE, g INTEGER REFERENCES groups(g) ON DELETE CASCADE "
      "ON UPDATE CASCADE, emb VECTOR(4));"
      "CREATE TABLE feed(id INTEGER, tag TEXT, emb BLOB);"
      "CREATE TRIGGER feed_in AFTER INSERT ON feed BEGIN "
      "INSERT OR REPLACE INTO docs(id, tag, emb) VALUES(new.id, new.tag, new.emb); END;"
      "CREATE TRIGGER feed_out AFTER DELETE ON feed BEGIN DELETE FROM docs WHERE id = old.id; END;"
      "INSERT INTO groups VALUES(1), (2), (3), (4)"));
  ASSERT_TRUE(c.execute_batch("CREATE INDEX v ON docs USING ivfflat (emb) WITH (lists = 4, probes = 4)"));
  auto step = [&] {
    std::string sql;
    switch (rng() % 11) {
      case 0:
      case 1:
        sql = "INSERT OR IGNORE INTO docs(id, tag, g, emb) VALUES(" + id() + ", " + tag() + ", " +
              std::to_string(rng() % 4 + 1) + ", " + random_vector() + ")";
        break;
      // A tag taken by another row: that row goes under its own id.
      case 2: sql = "INSERT OR REPLACE INTO docs(id, tag, emb) VALUES(" + id() + ", " + tag() + ", " + random_vector() + ")"; break;
      case 3: sql = "UPDATE OR REPLACE docs SET tag = " + tag() + " WHERE id = " + id(); break;
      case 4: sql = "UPDATE docs SET emb = " + (rng() % 3 ? random_vector() : std::string("NULL")) + " WHERE id = " + id(); break;
      case 5: sql = "INSERT INTO feed VALUES(" + id() + ", " + tag() + ", " + random_vector() + ")"; break;
      case 6: sql = "DELETE FROM feed WHERE rowid IN (SELECT rowid FROM feed ORDER BY random() LIMIT 1)"; break;
      case 7: sql = "DELETE FROM groups WHERE g = " + std::to_string(rng() % 4 + 1) + "; INSERT OR IGNORE INTO groups VALUES(1), (2), (3), (4)"; break;
      case 8: sql = "UPDATE groups SET g = g + 10 WHERE g = " + std::to_string(rng() % 4 + 1) + "; UPDATE groups SET g = g - 10 WHERE g > 10"; break;
      case 9:
        sql = "INSERT INTO docs(id, tag, emb) VALUES(" + id() + ", " + tag() + ", " + random_vector() +
              ") ON CONFLICT DO UPDATE SET emb = excluded.emb";
        break;
      default: sql = "UPDATE OR IGNORE docs SET id = id + 7 WHERE id = " + id(); break;
    }
    ASSERT_TRUE(c.execute_batch(sql)) << sql;
  };
  for (int round = 0; round < 40; ++round) {
    const bool batch = rng() % 4 == 0;
    if (batch) {
      ASSERT_TRUE(c.execute_batch("BEGIN"));
    }
    for (int i = 0; i < 4; ++i) step();
    if (batch) {
      ASSERT_TRUE(c.execute_batch(rng() % 3 ? "COMMIT" : "ROLLBACK"));
    }
    ASSERT_TRUE(index_follows(c)) << "round " << round;
    const std::string q = random_vector();
    const int k = static_cast<int>(rng() % 6 + 1);
    const std::string filter = rng() % 2 ? "" : " AND g = " + std::to_string(rng() % 4 + 1);
    const Searches found = search_both(c, q, k, filter);
    ASSERT_EQ(found.indexed, found.exhaustive) << "round " << round << filter;
  }
  EXPECT_EQ(lines(c, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::engine
