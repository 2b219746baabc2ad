// Vector indexes seen from the table: a table's vector index is listed among
// its indexes, the planner answers ORDER BY vector_distance_cos(col, q)
// LIMIT k through it, and what it answers equals an exhaustive search after
// random writes that reach the index through OR REPLACE under another row
// id, upserts, triggers and foreign-key cascades. The places that walk a table's
// indexes for their trees pass over it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
  // The index hands its candidates nearest first: no sort follows.
  const std::string kSearched = "SEARCH docs USING VECTOR INDEX v (k=";
  struct Case {
    std::string sql;
    std::string plan;
  };
  const Case cases[] = {
      {"SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 2",
       kSearched + "2)"},
      {"SELECT title FROM docs WHERE id > 1 ORDER BY vector_distance_cos(emb, ?1) LIMIT 1",
       kSearched + "1)"},
      {"SELECT id FROM docs INDEXED BY v ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 3",
       kSearched + "3)"},
      // Shapes the index cannot answer: another metric, descending, no literal LIMIT, an OFFSET.
      {"SELECT id FROM docs ORDER BY vector_distance_l2(emb, " + q + ") LIMIT 2", "SCAN docs; USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") DESC LIMIT 2",
       "SCAN docs; USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 2 OFFSET 1",
       "SCAN docs; USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT id FROM docs WHERE title = 'east'", "SCAN docs"},
  };
  for (const Case& k : cases) EXPECT_EQ(plan_of(c, k.sql), k.plan) << k.sql;
  // A row without a vector has a NULL distance, which sorts first.
  EXPECT_EQ(lines(c, "SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + q + ") LIMIT 2"),
            (std::vector<std::string>{"3|", "1|"}));
  // The filter is applied to the candidates; enough of them are fetched to fill the LIMIT.
  EXPECT_EQ(lines(c, "SELECT id FROM docs WHERE title NOT IN ('east', 'none') ORDER BY vector_distance_cos(emb, " + q +
                         ") LIMIT 2"),
            (std::vector<std::string>{"4|", "2|"}));
  // An array text is searched as the vector it spells; a query of another
  // width is refused as the distance function refuses it.
  EXPECT_EQ(lines(c, "SELECT id FROM docs WHERE id <> 3 ORDER BY vector_distance_cos(emb, '[0, 1, 0, 0]') LIMIT 1"),
            std::vector<std::string>{"2|"});
  for (const std::string after : {"", " + 0"}) {
    Result<Outcome> other_width = c.query("SELECT id FROM docs ORDER BY vector_distance_cos(emb, '[1, 2]')" + after + " LIMIT 1");
    ASSERT_FALSE(other_width) << after;
    EXPECT_EQ(std::string(other_width.error().message()), "different vector dimensions 4 and 2") << after;
  }
  // A NULL or zero query is at a NULL distance from every row: the rows come in row-id order.
  for (const std::string& none : {std::string("NULL"), vector_literal(0, 0, 0, 0)})
    EXPECT_EQ(lines(c, "SELECT id FROM docs ORDER BY vector_distance_cos(emb, " + none + ") LIMIT 3"),
              (std::vector<std::string>{"1|", "2|", "3|"}))
        << none;
  EXPECT_EQ(lines(c, "INSERT INTO docs(title) SELECT title FROM docs WHERE emb IS NOT NULL ORDER BY vector_distance_cos(emb, " + q +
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

Searches search_both(connect::Connection& c, const std::string& table, const std::string& column,
                     const std::string& q, int k, const std::string& filter) {
  const std::string where = filter.empty() ? "" : " WHERE " + filter;
  const std::string distance = "vector_distance_cos(" + column + ", " + q + ")";
  const std::string limit = " LIMIT " + std::to_string(k);
  return {lines(c, "SELECT id FROM " + table + where + " ORDER BY " + distance + limit),
          lines(c, "SELECT id FROM " + table + where + " ORDER BY " + distance + " + 0" + limit)};
}

// The two row ids nearest q found by each step of a recursive query, through
// the index and by computing every distance.
Searches recursive_both(connect::Connection& c, const std::string& table, const std::string& column,
                        const std::string& q) {
  auto sql = [&](const std::string& after) {
    return "WITH RECURSIVE r(n, ids) AS (SELECT 0, NULL UNION ALL SELECT n + 1, (SELECT group_concat(id) FROM "
           "(SELECT id FROM " + table + " ORDER BY vector_distance_cos(" + column + ", " + q + ")" + after +
           " LIMIT 2)) FROM r WHERE n < 2) SELECT n, ids FROM r WHERE n > 0";
  };
  return {lines(c, sql("")), lines(c, sql(" + 0"))};
}

// Names that are not plain identifiers (a space, a comma, a parenthesis):
// the index's declaration quotes them, and the index follows and answers.
TEST(VectorIndexPlan, NamesThatNeedQuotingMakeAWorkingIndex) {
  auto opened = connect::Database::open(":memory:");
  ASSERT_TRUE(opened) << opened.error().to_string();
  connect::Connection c = opened->connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE \"my docs\"(id INTEGER PRIMARY KEY, \"e, mb)\" VECTOR(4));"
                              "INSERT INTO \"my docs\" VALUES(1, " + vector_literal(0, 1, 0, 0) + "), (2, " +
                              vector_literal(1, 0, 0, 0) + ");"
                              "CREATE INDEX \"my v\" ON \"my docs\" USING ivfflat (\"e, mb)\") WITH (lists = 1, probes = 1)"));
  ASSERT_TRUE(c.execute_batch("INSERT INTO \"my docs\" VALUES(3, " + vector_literal(0.9f, 0.1f, 0, 0) + ")"));
  const std::string query =
      "SELECT id FROM \"my docs\" ORDER BY vector_distance_cos(\"e, mb)\", " + search_of(1, 0, 0, 0) + ") LIMIT 2";
  EXPECT_EQ(plan_of(c, query), "SEARCH my docs USING VECTOR INDEX my v (k=2)");
  EXPECT_EQ(lines(c, query), (std::vector<std::string>{"2|", "3|"}));
  // The index holds the three rows (its row table, a shadow of its own).
  EXPECT_EQ(lines(c, "SELECT count(*) FROM \"my v_row\""), std::vector<std::string>{"3|"});
}

TEST(VectorIndexPlan, RenamesOfTheTableAndColumnKeepTheIndexFollowing) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv_vector_rename_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "rename.qv").string();
  const std::string q = search_of(1, 0, 0, 0);
  const std::string kSearched = "SEARCH papers USING VECTOR INDEX v (k=1)";
  auto declaration = [](connect::Connection& c) {
    const std::vector<std::string> found = lines(c, "SELECT sql FROM sqlite_schema WHERE name = 'v'");
    return found.empty() ? std::string() : found.front();
  };
  auto nearest = [](connect::Connection& c, const std::string& table, const std::string& q) {
    return lines(c, "SELECT id FROM " + table + " ORDER BY vector_distance_cos(vec, " + q + ") LIMIT 1");
  };
  for (const std::string module : {"ivfflat", "quorvandel_hnsw"}) {
    SCOPED_TRACE(module);
    // The ivfflat table's rows can be read back; the search table is asked.
    const bool readable = module == "ivfflat";
    std::filesystem::remove(path);
    {
      auto opened = connect::Database::open(path);
      ASSERT_TRUE(opened) << opened.error().to_string();
      connect::Connection c = opened->connect();
      ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, emb VECTOR(4));"
                                  "INSERT INTO docs VALUES(1, " + vector_literal(0, 1, 0, 0) + ")"));
      // Every list probed: the searches find what an exhaustive one finds.
      ASSERT_TRUE(c.execute_batch("CREATE INDEX v ON docs USING " + module + " (emb)" +
                                  (readable ? " WITH (lists = 2, probes = 2)" : "")));
      ASSERT_TRUE(c.execute_batch("ALTER TABLE docs RENAME TO papers; ALTER TABLE papers RENAME COLUMN emb TO vec"));
      const std::string renamed = declaration(c);
      EXPECT_NE(renamed.find("source=papers, source_column=vec"), std::string::npos) << renamed;
      ASSERT_TRUE(c.execute_batch("INSERT INTO papers VALUES(2, " + vector_literal(1, 0.1f, 0, 0) + ")"));
      if (readable) { EXPECT_TRUE(index_follows(c, "papers", "vec")); }
      EXPECT_EQ(plan_of(c, "SELECT id FROM papers ORDER BY vector_distance_cos(vec, " + q + ") LIMIT 1"), kSearched);
      EXPECT_EQ(nearest(c, "papers", q), std::vector<std::string>{"2|"});
      // A rolled-back rename leaves the declaration as it was, still followed.
      ASSERT_TRUE(c.execute_batch("BEGIN; ALTER TABLE papers RENAME TO \"old papers\";"
                                  "INSERT INTO \"old papers\" VALUES(3, " + vector_literal(0, 0, 1, 0) + ")"));
      EXPECT_NE(declaration(c).find("source=\"old papers\""), std::string::npos) << declaration(c);
      if (readable) { EXPECT_TRUE(index_follows(c, "\"old papers\"", "vec")); }
      EXPECT_EQ(nearest(c, "\"old papers\"", search_of(0, 0, 1, 0)), std::vector<std::string>{"3|"});
      ASSERT_TRUE(c.execute_batch("ROLLBACK"));
      EXPECT_EQ(declaration(c), renamed);
      ASSERT_TRUE(c.execute_batch("DELETE FROM papers WHERE id = 2"));
      if (readable) { EXPECT_TRUE(index_follows(c, "papers", "vec")); }
      EXPECT_EQ(nearest(c, "papers", q), std::vector<std::string>{"1|"});
    }
    // The renamed declaration is what the file keeps.
    auto reopened = connect::Database::open(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    connect::Connection c = reopened->connect();
    ASSERT_TRUE(c.execute_batch("INSERT INTO papers VALUES(4, " + vector_literal(1, 0, 0, 0) + ")"));
    if (readable) { EXPECT_TRUE(index_follows(c, "papers", "vec")); }
    EXPECT_EQ(plan_of(c, "SELECT id FROM papers ORDER BY vector_distance_cos(vec, " + q + ") LIMIT 1"), kSearched);
    EXPECT_EQ(nearest(c, "papers", q), std::vector<std::string>{"4|"});
    // Dropping the followed column is refused, as for any index on it.
    Result<Outcome> dropped = c.query("ALTER TABLE papers DROP COLUMN vec");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(std::string(dropped.error().message()), "error in index v after drop column: no such column: vec");
  }
  std::filesystem::remove_all(dir);
}

TEST(VectorIndexPlan, ARecursiveStepAsksTheIndex) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, emb VECTOR(4));"
                              "INSERT INTO docs VALUES(1, " + vector_literal(0, 1, 0, 0) + "), (2, " +
                              vector_literal(1, 0, 0, 0) + "), (3, NULL), (4, " + vector_literal(0.9f, 0.1f, 0, 0) +
                              ");"
                              "CREATE INDEX v ON docs USING ivfflat (emb)"));
  const Searches found = recursive_both(c, "docs", "emb", search_of(1, 0, 0, 0));
  // Row 3 has no vector: its NULL distance comes first.
  EXPECT_EQ(found.indexed, (std::vector<std::string>{"1|3,2|", "2|3,2|"}));
  EXPECT_EQ(found.indexed, found.exhaustive);
}

// The rows at a NULL distance are kept between queries: undone writes
// (ROLLBACK, ROLLBACK TO, a statement that fails after writing rows) and
// writes that turn a vector NULL, zero or back leave them right.
TEST(VectorIndexPlan, RowsAtANullDistanceFollowUndoneWrites) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  const std::string zero = vector_literal(0, 0, 0, 0), one = vector_literal(1, 0, 0, 0);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, tag TEXT UNIQUE, emb VECTOR(4));"
                              "INSERT INTO docs VALUES(1, 'a', " + one + "), (2, 'b', NULL), (3, 'c', " + zero + ");"
                              "CREATE INDEX v ON docs USING quorvandel_hnsw (emb)"));
  const std::string q = vector_literal(0.5f, 0.5f, 0, 0);
  auto check = [&](const std::string& after) {
    const Searches found = search_both(c, "docs", "emb", q, 10, "");
    EXPECT_EQ(found.indexed, found.exhaustive) << after;
  };
  const std::vector<std::string> writes = {
      "INSERT INTO docs VALUES(4, 'd', NULL)",
      "BEGIN; INSERT INTO docs VALUES(5, 'e', NULL); UPDATE docs SET emb = " + one + " WHERE id = 2; ROLLBACK",
      "BEGIN; SAVEPOINT s; UPDATE docs SET emb = NULL WHERE id = 1; DELETE FROM docs WHERE id = 3; "
      "ROLLBACK TO s; COMMIT",
      "UPDATE docs SET emb = " + zero + " WHERE id = 4",
      "UPDATE docs SET emb = " + one + " WHERE id = 3",
      "UPDATE docs SET id = 9 WHERE id = 2",
      "DELETE FROM docs WHERE id = 4"};
  check("at first");
  for (const std::string& sql : writes) {
    ASSERT_TRUE(c.execute_batch(sql)) << sql;
    check(sql);
  }
  // The second row's tag is taken: the statement is undone after its first row.
  EXPECT_FALSE(c.execute_batch("INSERT INTO docs VALUES(20, 'x', NULL), (21, 'a', NULL)"));
  check("a failed insert");
  EXPECT_FALSE(c.execute_batch("BEGIN; INSERT INTO docs VALUES(22, 'y', NULL), (23, 'a', NULL)"));
  check("a failed insert in a batch");
  ASSERT_TRUE(c.execute_batch("COMMIT"));
  check("its batch committed");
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
  // Rows without a vector and rows of a zero vector are at a NULL cosine distance.
  auto vector_or_null = [&] {
    const std::uint32_t pick = rng() % 8;
    return pick == 0 ? std::string("NULL") : pick == 1 ? vector_literal(0, -0.0f, 0, 0) : random_vector();
  };
  // Queries at no distance from any row: none, a zero vector.
  auto query = [&] {
    switch (rng() % 10) {
      case 0: return std::string("NULL");
      case 1: return vector_literal(0, 0, 0, 0);
      default: return random_vector();
    }
  };
  // The followed table and column go by either of two names.
  std::string table = "docs", column = "emb";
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
    const std::string& t = table;
    const std::string& e = column;
    switch (rng() % 13) {
      case 0:
      case 1:
        sql = "INSERT OR IGNORE INTO " + t + "(id, tag, g, " + e + ") VALUES(" + id() + ", " + tag() + ", " +
              std::to_string(rng() % 4 + 1) + ", " + vector_or_null() + ")";
        break;
      // A tag taken by another row: that row goes under its own id.
      case 2:
        sql = "INSERT OR REPLACE INTO " + t + "(id, tag, " + e + ") VALUES(" + id() + ", " + tag() + ", " +
              random_vector() + ")";
        break;
      case 3: sql = "UPDATE OR REPLACE " + t + " SET tag = " + tag() + " WHERE id = " + id(); break;
      case 4:
        sql = "UPDATE " + t + " SET " + e + " = " + (rng() % 3 ? random_vector() : std::string("NULL")) +
              " WHERE id = " + id();
        break;
      case 5: sql = "INSERT INTO feed VALUES(" + id() + ", " + tag() + ", " + random_vector() + ")"; break;
      case 6: sql = "DELETE FROM feed WHERE rowid IN (SELECT rowid FROM feed ORDER BY random() LIMIT 1)"; break;
      case 7: sql = "DELETE FROM groups WHERE g = " + std::to_string(rng() % 4 + 1) + "; INSERT OR IGNORE INTO groups VALUES(1), (2), (3), (4)"; break;
      case 8: sql = "UPDATE groups SET g = g + 10 WHERE g = " + std::to_string(rng() % 4 + 1) + "; UPDATE groups SET g = g - 10 WHERE g > 10"; break;
      case 9:
        sql = "INSERT INTO " + t + "(id, tag, " + e + ") VALUES(" + id() + ", " + tag() + ", " + random_vector() +
              ") ON CONFLICT DO UPDATE SET " + e + " = excluded." + e;
        break;
      case 10:
        table = t == "docs" ? "papers" : "docs";
        sql = "ALTER TABLE " + (table == "docs" ? std::string("papers") : std::string("docs")) + " RENAME TO " + table;
        break;
      case 11:
        column = e == "emb" ? "vec" : "emb";
        sql = "ALTER TABLE " + t + " RENAME COLUMN " + (column == "emb" ? "vec" : "emb") + " TO " + column;
        break;
      default: sql = "UPDATE OR IGNORE " + t + " SET id = id + 7 WHERE id = " + id(); break;
    }
    ASSERT_TRUE(c.execute_batch(sql)) << sql;
  };
  for (int round = 0; round < 40; ++round) {
    const bool batch = rng() % 4 == 0;
    const std::string table_before = table, column_before = column;
    if (batch) {
      ASSERT_TRUE(c.execute_batch("BEGIN"));
    }
    for (int i = 0; i < 4; ++i) step();
    if (batch) {
      const bool commit = rng() % 3;
      ASSERT_TRUE(c.execute_batch(commit ? "COMMIT" : "ROLLBACK"));
      if (!commit) table = table_before, column = column_before;
    }
    ASSERT_TRUE(index_follows(c, table, column)) << "round " << round;
    ASSERT_EQ(plan_of(c, "SELECT id FROM " + table + " ORDER BY vector_distance_cos(" + column + ", ?1) LIMIT 1"),
              "SEARCH " + table + " USING VECTOR INDEX v (k=1)");
    // Rows at a NULL distance come first in both, as NULL sorts first.
    const std::string q = query();
    const int k = static_cast<int>(rng() % 6 + 1);
    const std::string filter = rng() % 2 ? "" : "g = " + std::to_string(rng() % 4 + 1);
    const Searches found = search_both(c, table, column, q, k, filter);
    ASSERT_EQ(found.indexed, found.exhaustive) << "round " << round << " " << filter;
    const Searches stepped = recursive_both(c, table, column, q);
    ASSERT_EQ(stepped.indexed, stepped.exhaustive) << "round " << round;
  }
  EXPECT_EQ(lines(c, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::engine
