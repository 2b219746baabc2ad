// A vector index in an attached file, beside a same-named index on a
// same-named table of the main database: nearest-neighbour queries plan
// through the attached one and answer as an exhaustive search does; writes,
// rolled-back batches and a reopen keep it following its table; DROP INDEX
// and DROP TABLE take it away there alone.

#include <gtest/gtest.h>

#include "engine/tests/two_files.h"
#include "engine/tests/vector_index_fixture.h"

namespace qv::engine {
namespace {

// Row i's vector: a point on a slowly turning curve, so that distances differ.
std::string vector_of(int i) {
  return vector_literal(1.0f + static_cast<float>(i % 7), static_cast<float>(i % 5) * 0.5f,
                        static_cast<float>(i % 11) * 0.25f, static_cast<float>(i) * 0.01f);
}

// The index named v of aux holds exactly aux.docs's non-NULL vectors.
::testing::AssertionResult aux_index_follows(connect::Connection& c) {
  const auto indexed = lines(c, "SELECT id, hex(v) FROM aux.v_row ORDER BY id");
  const auto source = lines(c, "SELECT id, hex(emb) FROM aux.docs WHERE emb IS NOT NULL ORDER BY id");
  if (indexed == source) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << indexed.size() << " indexed rows, " << source.size() << " in the table";
}

// The k nearest through the index, and by an exhaustive search (an ORDER BY
// term the index cannot answer), for a few queries: rows without a vector
// are at a NULL distance and come first, in row id order.
void expect_nearest_as_exhaustive(connect::Connection& c, const char* table) {
  for (int q : {3, 17, 40}) {
    const std::string distance = "vector_distance_cos(emb, " + vector_of(q * 3 + 1) + ")";
    const std::string indexed = std::string("SELECT id FROM ") + table + " ORDER BY " + distance + " LIMIT 5";
    const std::string exhaustive = std::string("SELECT id FROM ") + table + " ORDER BY " + distance +
                                   " + 0.0, id LIMIT 5";
    EXPECT_EQ(lines(c, indexed), lines(c, exhaustive)) << indexed;
  }
}

void open_and_attach(std::optional<connect::Database>& db, std::optional<connect::Connection>& c,
                     const std::string& aux) {
  c.reset();
  db.reset();
  db.emplace(memory());
  c.emplace(db->connect());
  ASSERT_TRUE(c->execute_batch("ATTACH '" + aux + "' AS aux"));
}

TEST(VectorIndexAttached, AnIvfflatIndexInAnAttachedFile) {
  const std::string aux = testing::fresh_dir("vector_index_attached") + "/aux.tvb";
  std::optional<connect::Database> db;
  std::optional<connect::Connection> c;
  open_and_attach(db, c, aux);
  std::string rows, main_rows;
  for (int i = 1; i <= 60; ++i) rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + (i % 9 ? vector_of(i) : "NULL") + ")";
  for (int i = 1; i <= 4; ++i) main_rows += (i > 1 ? ", (" : "(") + std::to_string(100 + i) + ", " + vector_of(i) + ")";
  ASSERT_TRUE(c->execute_batch("CREATE TABLE aux.docs(id INTEGER PRIMARY KEY, emb VECTOR(4));"
                               "INSERT INTO aux.docs VALUES " + rows + ";"
                               "CREATE TABLE docs(id INTEGER PRIMARY KEY, emb VECTOR(4));"
                               "INSERT INTO docs VALUES " + main_rows + ";"
                               "CREATE INDEX v ON docs USING ivfflat (emb) WITH (lists = 2, probes = 2);"
                               "CREATE INDEX aux.v ON docs USING ivfflat (emb) WITH (lists = 4, probes = 4)"));
  EXPECT_EQ(lines(*c, "SELECT name FROM aux.sqlite_schema WHERE name = 'v'"), std::vector<std::string>{"v|"});
  const std::string query = "SELECT id FROM aux.docs ORDER BY vector_distance_cos(emb, " + vector_of(5) + ") LIMIT 3";
  EXPECT_EQ(plan_of(*c, query), "SEARCH aux.docs USING VECTOR INDEX v (k=3)");
  EXPECT_TRUE(aux_index_follows(*c));
  expect_nearest_as_exhaustive(*c, "aux.docs");
  expect_nearest_as_exhaustive(*c, "main.docs");
  // Writes reach the attached index; a rolled-back batch leaves it as it was.
  ASSERT_TRUE(c->execute_batch("INSERT INTO aux.docs VALUES(61, " + vector_of(61) + ");"
                               "UPDATE aux.docs SET emb = " + vector_of(200) + " WHERE id = 30;"
                               "UPDATE aux.docs SET emb = NULL WHERE id = 31;"
                               "DELETE FROM aux.docs WHERE id < 6;"
                               "INSERT OR REPLACE INTO aux.docs VALUES(9, " + vector_of(212) + ")"));
  EXPECT_TRUE(aux_index_follows(*c));
  ASSERT_TRUE(c->execute_batch("BEGIN; DELETE FROM aux.docs WHERE id > 40; INSERT INTO aux.docs VALUES(70, " +
                               vector_of(70) + "); ROLLBACK"));
  EXPECT_TRUE(aux_index_follows(*c));
  expect_nearest_as_exhaustive(*c, "aux.docs");
  EXPECT_EQ(lines(*c, "SELECT count(*) FROM v_row"), std::vector<std::string>{"4|"});
  // A fresh connection attaching the file finds the index following again.
  open_and_attach(db, c, aux);
  EXPECT_EQ(plan_of(*c, query), "SEARCH aux.docs USING VECTOR INDEX v (k=3)");
  ASSERT_TRUE(c->execute_batch("INSERT INTO aux.docs VALUES(80, " + vector_of(80) + ")"));
  EXPECT_TRUE(aux_index_follows(*c));
  expect_nearest_as_exhaustive(*c, "aux.docs");
  // DROP INDEX, and DROP TABLE of a followed table, in the attached database only.
  ASSERT_TRUE(c->execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, emb VECTOR(4));"
                               "CREATE INDEX v ON docs USING ivfflat (emb);"
                               "DROP INDEX aux.v"));
  EXPECT_EQ(lines(*c, "SELECT name FROM aux.sqlite_schema WHERE name LIKE 'v%'"), std::vector<std::string>{});
  EXPECT_EQ(plan_of(*c, query), "SCAN aux.docs; USE TEMP B-TREE FOR ORDER BY");
  ASSERT_TRUE(c->execute_batch("CREATE INDEX aux.v ON docs USING ivfflat (emb) WITH (lists = 4, probes = 4)"));
  EXPECT_TRUE(aux_index_follows(*c));
  ASSERT_TRUE(c->execute_batch("DROP TABLE aux.docs"));
  EXPECT_EQ(lines(*c, "SELECT name FROM aux.sqlite_schema"), std::vector<std::string>{});
  EXPECT_EQ(lines(*c, "SELECT name FROM main.sqlite_schema WHERE name = 'v'"), std::vector<std::string>{"v|"});
}

}  // namespace
}  // namespace qv::engine
