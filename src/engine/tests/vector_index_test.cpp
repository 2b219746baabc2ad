// Vector indexes: CREATE INDEX ... USING ivfflat makes an ivfflat table that
// follows one VECTOR(N) column, filled from the rows there, and kept equal
// to the column through random inserts, updates (of the vector and of the
// row id), deletes, OR REPLACE, rolled-back batches and a reopen; the
// refusals of a declaration that cannot be followed; searches through it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/tests/vector_index_fixture.h"

namespace qv::engine {
namespace {

// Puts an ivfflat index on the emb column of a docs table through SQL, writes to docs, and asks
// index_follows whether index and column still agree. That helper is given only the connection, so
// the tests calling it keep to the same names: docs, emb and v. Three tests work on a database
// from memory(); the random one uses a file, because it closes the database and opens it again.
// Statements meant to fail are asserted to fail first, so agreement is checked after a real
// refusal.
TEST(VectorIndex, RefusesWhatCannotBeFollowed) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  // The extra columns serve the refusals below: w is a second vector column for the two-column
  // case, and other has no declared width.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, emb VECTOR(4), other BLOB, w VECTOR(4))"));
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"CREATE INDEX v ON docs USING ivfflat (emb, w)", "an index USING quorvandel_hnsw takes exactly one column"},
      {"CREATE INDEX v ON docs USING ivfflat (other || 'x')",
       "an index USING quorvandel_hnsw takes a column, not an expression"},
      {"CREATE INDEX v ON docs USING ivfflat (other)",
       "docs.other is not declared VECTOR(N), so an index cannot know how wide its vectors are"},
      {"CREATE INDEX v ON docs USING ivfflat (emb) WITH (mode = exact)",
       "an index USING ivfflat has no mode setting: an inverted file is always approximate"},
  };
  for (const Case& k : cases) {
    Result<Outcome> refused = c.query(k.sql);
    // An ASSERT, because the next line reads error(), which has a meaning only when the query
    // failed.
    ASSERT_FALSE(refused) << k.sql;
    EXPECT_EQ(std::string(refused.error().message()), k.message) << k.sql;
  }
  // Nothing of a refused declaration stays behind.
  EXPECT_EQ(lines(c, "SELECT name FROM sqlite_schema WHERE name LIKE 'v%'"), std::vector<std::string>{});
  // The table must still take writes after the refusals, and this row is what the later CREATE
  // INDEX has to fill from.
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs(id, emb) VALUES(1, " + vector_literal(1, 0, 0, 0) + ")"));

  // The column keeps its vectors whole, so what reaches the index is always
  // a vector of its width: an array text is stored (and indexed) as one, a
  // value the column refuses undoes the statement in both.
  ASSERT_TRUE(c.execute_batch("CREATE INDEX v ON docs USING ivfflat (emb)"));
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs(id, emb) VALUES(2, '[0.5, 0.5, 0, 0]')"));
  // A VECTOR(4) value is 16 bytes, so a two-byte blob and a one-element array are both refused. In
  // the last statement row 4 is good and row 5 is not, so row 4 must vanish from table and index
  // together.
  for (const char* sql : {"INSERT INTO docs(id, emb) VALUES(3, x'0102')", "UPDATE docs SET emb = '[1]' WHERE id = 1",
                          "INSERT INTO docs(id, emb) VALUES(4, '[1, 2, 3, 4]'), (5, 'not a vector')"}) {
    ASSERT_FALSE(c.query(sql)) << sql;
    EXPECT_TRUE(index_follows(c)) << sql;
  }
  // Four floats of four bytes give 16 for both rows, which shows that the array text of row 2 was
  // stored in the same binary form as row 1.
  EXPECT_EQ(lines(c, "SELECT id, length(emb) FROM docs"), (std::vector<std::string>{"1|16|", "2|16|"}));
  EXPECT_TRUE(index_follows(c));
}

TEST(VectorIndex, DeclarationFillAndSearch) {
  connect::Database db = memory();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, title TEXT, emb VECTOR(4))"));
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs VALUES(1, 'east', " + vector_literal(1, 0, 0, 0) +
                              "), (2, 'north', " + vector_literal(0, 1, 0, 0) + "), (3, 'none', NULL), (4, 'up', " +
                              vector_literal(0, 0, 1, 0) + ")"));
  ASSERT_TRUE(c.execute_batch("CREATE INDEX v ON docs USING ivfflat (emb) WITH (lists = 2, probes = 2)"));
  // The stored text is that of a virtual table: dims=4 comes from the column's VECTOR(4), and the
  // WITH settings follow the source names.
  EXPECT_EQ(lines(c, "SELECT sql FROM sqlite_schema WHERE name = 'v'"),
            std::vector<std::string>{
                "CREATE VIRTUAL TABLE v USING ivfflat(dims=4, source=docs, source_column=emb, lists=2, probes=2)|"});
  EXPECT_TRUE(index_follows(c));
  // Four rows were inserted, but row 3 has a NULL vector and gets no entry, which leaves three.
  EXPECT_EQ(lines(c, "SELECT count(*) FROM v_row"), std::vector<std::string>{"3|"});
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs VALUES(5, 'near east', " + vector_literal(0.9f, 0.1f, 0, 0) + ")"));
  EXPECT_TRUE(index_follows(c));
  // In straight-line distance row 1 is 0.05 from the query and row 5 about 0.11, while rows 2 and
  // 4 are more than 1.3 away. With probes equal to lists, both lists are searched, so the result
  // does not depend on how the rows were clustered.
  const auto nearest = lines(c, "SELECT rowid FROM v WHERE vector = " + vector_literal(1, 0.05f, 0, 0) +
                                    " AND k = 2 ORDER BY rank");
  EXPECT_EQ(nearest, (std::vector<std::string>{"1|", "5|"}));
  // Dropping the index lets the table go on alone; dropping the table drops its index.
  ASSERT_TRUE(c.execute_batch("DROP TABLE v; INSERT INTO docs VALUES(6, 'x', " + vector_literal(1, 1, 1, 1) + ")"));
  ASSERT_TRUE(c.execute_batch("CREATE INDEX w ON docs USING ivfflat (emb); DROP TABLE docs"));
  // Zero also covers the tables an index keeps its data in, such as v_row: none may outlive its
  // index.
  EXPECT_EQ(lines(c, "SELECT count(*) FROM sqlite_schema"), std::vector<std::string>{"0|"});
  // The new docs reuses the old name with a plain BLOB column. Its one-byte value would be refused
  // if anything of the dropped index or of the old width still applied.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, emb BLOB)"));
  ASSERT_TRUE(c.execute_batch("INSERT INTO docs VALUES(1, x'00')"));
}

// A statement failing under FAIL keeps the rows it wrote before the failure:
// the index takes them too, in and out of an explicit transaction.
TEST(VectorIndex, FollowsTheRowsAFailingStatementKeeps) {
  const std::string a = vector_literal(1, 0, 0, 0), b = vector_literal(0, 1, 0, 0), c3 = vector_literal(0, 0, 1, 0);
  const char* const setups[] = {"", "BEGIN"};
  // Each statement changes at least one row before it fails. The first writes rows 3 and 4, then
  // row 5 repeats the unique tag 'a'; the second sets row 1 to 'x', then row 2 collides with it.
  // The other three have no OR FAIL and rely on the triggers' RAISE(FAIL), which likewise keeps
  // earlier rows: row 6 inserted, row 1 updated, row 1 deleted.
  const std::string statements[] = {
      "INSERT OR FAIL INTO docs VALUES(3, 'c', " + a + "), (4, 'd', " + b + "), (5, 'a', " + c3 + ")",
      "UPDATE OR FAIL docs SET tag = 'x', emb = " + c3 + " WHERE id IN (1, 2)",
      "INSERT INTO docs VALUES(6, 'f', " + c3 + "), (7, 'boom', " + a + ")",
      "UPDATE docs SET emb = " + c3 + ", tag = CASE id WHEN 2 THEN 'boom' ELSE 'e' END",
      "DELETE FROM docs WHERE id IN (1, 2)",
  };
  for (const char* setup : setups) {
    for (const std::string& sql : statements) {
      // A new database for each combination, since every statement leaves the rows changed.
      connect::Database db = memory();
      connect::Connection c = db.connect();
      ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, tag TEXT UNIQUE, emb VECTOR(4));"
                                  "CREATE TRIGGER t BEFORE INSERT ON docs WHEN new.tag = 'boom' "
                                  "BEGIN SELECT RAISE(FAIL, 'boom'); END;"
                                  "CREATE TRIGGER u BEFORE UPDATE ON docs WHEN new.tag = 'boom' "
                                  "BEGIN SELECT RAISE(FAIL, 'boom'); END;"
                                  "CREATE TRIGGER d BEFORE DELETE ON docs WHEN old.id = 2 "
                                  "BEGIN SELECT RAISE(FAIL, 'boom'); END;"
                                  "INSERT INTO docs VALUES(1, 'a', " + a + "), (2, 'b', " + b + ");"
                                  "CREATE INDEX v ON docs USING ivfflat (emb)"));
      ASSERT_TRUE(c.execute_batch(setup));
      const auto before = lines(c, "SELECT id, tag FROM docs ORDER BY id");
      ASSERT_FALSE(c.query(sql)) << sql;
      // Guards against an empty pass: if the whole statement were undone, the index would agree
      // without having followed anything. Only id and tag are compared, so the updates change tag
      // as well as emb.
      EXPECT_NE(lines(c, "SELECT id, tag FROM docs ORDER BY id"), before) << sql << " kept nothing";
      EXPECT_TRUE(index_follows(c)) << setup << ": " << sql;
      // FAIL does not end the transaction, so the one opened by BEGIN is still there to commit.
      if (*setup) { ASSERT_TRUE(c.execute_batch("COMMIT")); }
      EXPECT_TRUE(index_follows(c)) << setup << ": " << sql;
    }
  }
}

TEST(VectorIndex, FollowsRandomWritesAndReopens) {
  // QV_SEED picks another run; the seed is printed with any failure.
  const char* chosen = std::getenv("QV_SEED");
  // Without the variable the run is fixed at seed 27; text that does not start with a number gives
  // 0.
  const std::uint32_t seed = chosen ? static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10)) : 27u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv_vector_index_" + std::to_string(::getpid()));
  // The process id keeps concurrent runs apart. A failed ASSERT returns before the cleanup at the
  // end, so a directory left under a reused id is cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "follow.qv").string();
  auto random_vector = [&] {
    std::uniform_real_distribution<float> f(-1, 1);
    return vector_literal(f(rng), f(rng), f(rng), f(rng));
  };
  // Ids stay within 1 to 60, so that inserts collide and updates and deletes often find a row.
  auto id = [&] { return std::to_string(rng() % 60 + 1); };
  // Runs one random statement, which must succeed: conflicts are ignored or replaced, and a WHERE
  // that matches nothing is no error.
  auto step = [&](connect::Connection& c) {
    std::string sql;
    switch (rng() % 9) {
      case 0:
      case 1: sql = "INSERT OR IGNORE INTO docs(id, emb) VALUES(" + id() + ", " + random_vector() + ")"; break;
      case 2: sql = "INSERT INTO docs(emb) VALUES(" + (rng() % 4 == 0 ? std::string("NULL") : random_vector()) + ")"; break;
      case 3: sql = "UPDATE docs SET emb = " + random_vector() + " WHERE id % 5 = " + std::to_string(rng() % 5); break;
      case 4: sql = "UPDATE docs SET emb = NULL WHERE id = " + id(); break;
      // Moves a row to another id, for example 7 to 107, with its vector unchanged. If 107 is
      // already taken by an earlier move, OR IGNORE leaves the row where it is.
      case 5: sql = "UPDATE OR IGNORE docs SET id = id + 100 WHERE id = " + id(); break;
      case 6: sql = "DELETE FROM docs WHERE id = " + id(); break;
      // REPLACE removes an existing row without a DELETE statement, and half the time the new row
      // has no vector, so the old entry must go without a successor.
      case 7: sql = "INSERT OR REPLACE INTO docs(id, emb) VALUES(" + id() + ", " +
                    (rng() % 2 ? std::string("NULL") : random_vector()) + ")"; break;
      default: sql = "DELETE FROM docs WHERE id % 11 = " + std::to_string(rng() % 11); break;
    }
    EXPECT_TRUE(c.execute_batch(sql)) << sql;
  };
  {
    auto opened = connect::Database::open(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    connect::Connection c = opened->connect();
    ASSERT_TRUE(c.execute_batch("CREATE TABLE docs(id INTEGER PRIMARY KEY, emb VECTOR(4))"));
    // Steps taken before the index exists give CREATE INDEX a random set of rows, NULL vectors
    // included, to fill from.
    for (int i = 0; i < 20; ++i) step(c);
    ASSERT_TRUE(c.execute_batch("CREATE INDEX v ON docs USING ivfflat (emb) WITH (lists = 4)"));
    ASSERT_TRUE(index_follows(c));
    for (int round = 0; round < 60; ++round) {
      // About a quarter of the rounds run as one transaction, and about half of those are rolled
      // back, which must undo the index together with the rows.
      const bool batch = rng() % 4 == 0;
      if (batch) { ASSERT_TRUE(c.execute_batch("BEGIN")); }
      for (int i = 0; i < 3; ++i) step(c);
      if (batch) { ASSERT_TRUE(c.execute_batch(rng() % 2 ? "COMMIT" : "ROLLBACK")); }
      ASSERT_TRUE(index_follows(c)) << "round " << round;
    }
  }
  // The first database and its connection went out of scope above, so the agreement checked here
  // comes from the file.
  auto reopened = connect::Database::open(path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  connect::Connection c = reopened->connect();
  ASSERT_TRUE(index_follows(c));
  // Further writes show that the reopened index still follows the column, beyond having been
  // stored correctly.
  for (int i = 0; i < 20; ++i) step(c);
  EXPECT_TRUE(index_follows(c));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
