// CREATE INDEX, DROP INDEX and REINDEX compared with SQLite through the
// public interface: indexes built over filled tables (every collation, DESC,
// partial and expression keys, WITHOUT ROWID tables), read back through
// INDEXED BY and chosen by the planner; UNIQUE failures with SQLite's texts;
// the stored texts; reopening; undo inside a transaction.
//
// Deliberate differences, not compared here:
// - sqlite_schema's rootpage column holds this engine's root page numbers;
// - an index key longer than a page is refused (the trees keep keys in
//   their leaves), where SQLite spills it;
// - EXPLAIN QUERY PLAN lines are compared by their text alone (SQLite
//   numbers them by its own code addresses).

#include <gtest/gtest.h>

#include <map>

#include "engine/tests/engine_pair.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

EnginePair memory_pair() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return EnginePair(std::move(*db));
}

constexpr const char* kSchemaRows =
    "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name";

// The plan's lines, by their text.
::testing::AssertionResult same_plan(EnginePair& pair, const std::string& query) {
  const std::string sql = "EXPLAIN QUERY PLAN " + query;
  const oracle::QueryResult theirs = pair.sqlite.query(sql);
  Result<Outcome> mine = pair.connection.query(sql);
  if (!mine || !theirs.status.ok()) return ::testing::AssertionFailure() << sql << " failed";
  std::vector<std::string> a, b;
  for (const tree::OwnedRow& row : mine->rows) a.push_back(testing::cell_of(row.back()).bytes);
  for (const oracle::Row& row : theirs.rows) b.push_back(row.back().bytes);
  if (a != b) return ::testing::AssertionFailure() << sql << ": ours " << ::testing::PrintToString(a) << ", SQLite "
                                                   << ::testing::PrintToString(b);
  return ::testing::AssertionSuccess();
}

void fill(EnginePair& pair) {
  const char* script[] = {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d, e TEXT COLLATE NOCASE)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t SELECT i, 'b' || (i * 7919 % 1000), (i % 97) * 0.5, "
      "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN i WHEN 2 THEN 'x' || i WHEN 3 THEN x'0102' ELSE i * 1.5 END, "
      "CASE i % 3 WHEN 0 THEN 'Apple' || (i % 50) WHEN 1 THEN 'apple' || (i % 50) ELSE ' Apple ' || (i % 7) END "
      "FROM n",
  };
  for (const char* sql : script) ASSERT_TRUE(pair.same(sql)) << sql;
}

TEST(CreateIndexDifferential, IndexesOverFilledTables) {
  EnginePair pair = memory_pair();
  fill(pair);
  const char* script[] = {
      "CREATE INDEX tb ON t(b)",
      "create unique index if not exists ta_desc on t(a DESC)",
      "CREATE INDEX tcd ON t(c DESC, d)",
      "CREATE INDEX te ON t(e)",
      "CREATE INDEX te_rtrim ON t(e COLLATE RTRIM, b COLLATE NOCASE DESC)",
      "CREATE INDEX tpart ON t(d) WHERE c > 10",
      "CREATE INDEX texpr ON t(length(b) + a % 3, lower(e))",
      "CREATE INDEX IF NOT EXISTS tb ON t(c)",
      kSchemaRows,
      "SELECT b, a FROM t INDEXED BY tb ORDER BY b, a",
      "SELECT a FROM t INDEXED BY ta_desc WHERE a > 2990 ORDER BY a DESC",
      "SELECT c, d, a FROM t INDEXED BY tcd WHERE c > 40 ORDER BY c DESC, d",
      "SELECT e, a FROM t INDEXED BY te WHERE e = 'APPLE3' ORDER BY e, a",
      "SELECT count(*) FROM t WHERE e = 'apple4'",
      "SELECT e, b FROM t INDEXED BY te_rtrim WHERE e = ' Apple 3  ' COLLATE RTRIM ORDER BY 1, 2",
      "SELECT d, a FROM t INDEXED BY tpart WHERE c > 10 ORDER BY d, a",
      "SELECT a FROM t INDEXED BY texpr WHERE length(b) + a % 3 = 5 ORDER BY a",
      "SELECT count(*), sum(a) FROM t WHERE lower(e) = 'apple7'",
      // The indexes keep in step with later writes.
      "INSERT INTO t VALUES(5000, 'b5', 99, 'late', 'apple3')",
      "UPDATE t SET b = 'b0' WHERE a % 400 = 0",
      "DELETE FROM t WHERE a % 11 = 0",
      "SELECT b, a FROM t INDEXED BY tb WHERE b BETWEEN 'b0' AND 'b2' ORDER BY b, a",
      "SELECT e, a FROM t INDEXED BY te WHERE e = 'APPLE3' ORDER BY e, a",
      "DROP INDEX tb",
      "DROP INDEX tb",
      "SELECT a FROM t INDEXED BY tb",
      kSchemaRows,
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
  // The planner finds the new indexes.
  for (const char* query : {"SELECT a FROM t WHERE e = 'x'", "SELECT c, d FROM t WHERE c = 3 ORDER BY c DESC",
                            "SELECT * FROM t WHERE a = 5"})
    EXPECT_TRUE(same_plan(pair, query));
}

TEST(CreateIndexDifferential, WithoutRowidAndEmptyTables) {
  EnginePair pair = memory_pair();
  const char* script[] = {
      "CREATE TABLE w(k TEXT, j INTEGER, v, PRIMARY KEY(k, j)) WITHOUT ROWID",
      "CREATE INDEX w_empty ON w(v)",
      "SELECT * FROM w INDEXED BY w_empty",
      "INSERT INTO w VALUES('a', 1, 'z'), ('a', 2, 'y'), ('b', 1, 'y'), ('c', 9, NULL), ('B', 0, 'x')",
      "CREATE INDEX wv ON w(v DESC, j)",
      "CREATE UNIQUE INDEX wjk ON w(j, k COLLATE NOCASE)",
      "SELECT v, j, k FROM w INDEXED BY wv ORDER BY v DESC, j",
      "SELECT j, k FROM w INDEXED BY wjk WHERE j = 1 ORDER BY j, k COLLATE NOCASE",
      "INSERT INTO w VALUES('A', 1, 'q')",
      "INSERT INTO w VALUES('D', 1, 'q')",
      "SELECT * FROM w ORDER BY k, j",
      kSchemaRows,
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

// Long values, which the table's leaves keep out of line, are indexed whole
// (an index key must fit a page here: longer keys are refused, as the row
// path refuses them).
TEST(CreateIndexDifferential, LongValues) {
  EnginePair pair = memory_pair();
  const char* script[] = {
      "CREATE TABLE big(a INTEGER PRIMARY KEY, t TEXT, b BLOB)",
      ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
       "INSERT INTO big SELECT i, printf('%.*c', 1500 + i * 30, 'x') || i, zeroblob(i * 40) || x'01' FROM n"),
      "UPDATE big SET t = 'short' || a WHERE a % 7 = 0",
      "CREATE INDEX big_t ON big(t)",
      "CREATE UNIQUE INDEX big_b ON big(b, a)",
      "SELECT length(t), substr(t, -3), a FROM big INDEXED BY big_t WHERE t > 'short3' ORDER BY t",
      "SELECT length(b), a FROM big INDEXED BY big_b WHERE b > x'00' ORDER BY b, a",
      "REINDEX big",
      "SELECT count(*) FROM big INDEXED BY big_t WHERE t >= ''",
      // A rebuilt table carries them over.
      "ALTER TABLE big ADD COLUMN z DEFAULT 1",
      "SELECT length(t), length(b), z, a FROM big ORDER BY a",
      "ALTER TABLE big DROP COLUMN z",
      "SELECT a, length(t), length(b) FROM big INDEXED BY big_t WHERE t < 'y' ORDER BY t",
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(CreateIndexDifferential, UniqueFailuresAndErrors) {
  EnginePair pair = memory_pair();
  const char* script[] = {
      "CREATE TABLE u(a, b TEXT, c TEXT COLLATE NOCASE)",
      "INSERT INTO u VALUES(1, 'x', 'Apple'), (2, NULL, 'apple'), (NULL, NULL, 'pear'), (NULL, 'x', 'fig'),"
      " (3, 'y', NULL), (4, 'y', NULL)",
      "CREATE UNIQUE INDEX ua ON u(a)",        // NULLs never collide
      "CREATE UNIQUE INDEX ub ON u(b)",
      "CREATE UNIQUE INDEX uab ON u(a, b)",
      "CREATE UNIQUE INDEX uc ON u(c)",        // Apple and apple collide under NOCASE
      "CREATE UNIQUE INDEX ucb ON u(c COLLATE BINARY)",
      "CREATE UNIQUE INDEX ubc ON u(b, c)",
      "CREATE UNIQUE INDEX uexpr ON u(a % 2)",
      "CREATE UNIQUE INDEX upart ON u(b) WHERE a > 2",
      "CREATE UNIQUE INDEX upart2 ON u(b) WHERE a < 3",
      "CREATE INDEX ua ON u(b)",
      "CREATE INDEX nowhere_i ON nowhere(a)",
      "CREATE INDEX bad ON u(zz)",
      "CREATE VIEW uv AS SELECT * FROM u",
      "CREATE INDEX uvi ON uv(a)",
      "CREATE INDEX sqlite_x ON u(a)",
      "CREATE INDEX u ON u(a)",
      kSchemaRows,
      // The unique indexes built are enforced from then on.
      "INSERT INTO u VALUES(1, 'new', 'new')",
      "INSERT INTO u VALUES(9, 'x', 'APPLE')",
      "INSERT INTO u VALUES(9, 'q', 'APPLE')",
      "SELECT * FROM u ORDER BY rowid",
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(CreateIndexDifferential, UndoneWithItsTransaction) {
  EnginePair pair = memory_pair();
  fill(pair);
  const char* script[] = {
      "BEGIN",
      "CREATE INDEX tb ON t(b)",
      "INSERT INTO t VALUES(9000, 'b9000', 0, 0, 'z')",
      "SELECT a FROM t INDEXED BY tb WHERE b = 'b9000'",
      "ROLLBACK",
      "SELECT a FROM t INDEXED BY tb",
      kSchemaRows,
      "BEGIN",
      "CREATE INDEX tb ON t(b)",
      "CREATE UNIQUE INDEX tbu ON t(b)",  // fails alone; the transaction goes on
      "COMMIT",
      "SELECT count(*) FROM t INDEXED BY tb WHERE b > 'b5'",
      "REINDEX",
      "REINDEX tb",
      "REINDEX t",
      "REINDEX nocase",
      "REINDEX nothing_named_so",
      "SELECT count(*) FROM t INDEXED BY tb WHERE b > 'b5'",
      "SELECT b, a FROM t INDEXED BY tb WHERE b < 'b2' ORDER BY b, a",
      "BEGIN",
      "REINDEX tb",
      "DELETE FROM t WHERE a < 100",
      "ROLLBACK",
      "SELECT b, a FROM t INDEXED BY tb WHERE b < 'b2' ORDER BY b, a",
      kSchemaRows,
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(CreateIndex, ReopenKeepsTheIndexAndItsEntries) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("index.tvb");
  oracle::Database sqlite;
  const char* script =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO t SELECT i, printf('%08d', i * 37 % 5000), i % 13 FROM n;"
      "CREATE INDEX tb ON t(b);"
      "CREATE UNIQUE INDEX tcb ON t(c, b);"
      "REINDEX tcb;";
  ASSERT_TRUE(sqlite.execute(script).ok());
  {
    auto db = connect::Database::open_on(vfs, path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    auto done = c.execute_batch(script);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  auto db = connect::Database::open_on(vfs, path);
  ASSERT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  ASSERT_TRUE(pair.sqlite.execute(script).ok());
  for (const char* sql : {kSchemaRows, "SELECT b, a FROM t INDEXED BY tb WHERE b > '00004000' ORDER BY b",
                          "SELECT c, b FROM t INDEXED BY tcb WHERE c = 5 ORDER BY c, b",
                          "INSERT INTO t(b, c) VALUES('00000037', 1)", "INSERT INTO t(b, c) VALUES('00000037', 2)",
                          "SELECT count(*) FROM t INDEXED BY tb WHERE b = '00000037'"})
    EXPECT_TRUE(pair.same(sql)) << sql;
}

// The indexes a full scan may read in the table's place: those without
// WHERE, the smallest tree first, equal estimates in their order.
TEST(CreateIndex, CoveringCandidatesSmallestFirst) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c TEXT, n INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t SELECT i, printf('%0200d', i), printf('%0100d', i), i % 7 FROM n;"
      "CREATE INDEX wide ON t(b, c); CREATE INDEX narrow ON t(n); CREATE INDEX part ON t(n) WHERE n > 3;"
      "CREATE INDEX narrow2 ON t(n)"));
  DatabaseState& state = db->state();
  const sql::TableInfo* t = state.catalog()->find_table("main", "t");
  ASSERT_TRUE(t);
  std::map<std::uint64_t, std::string> names;
  for (const sql::IndexInfo& index : t->indexes) names[index.root] = index.name;
  std::vector<std::string> order;
  for (std::uint64_t id : state.covering_candidates(t->root)) order.push_back(names[id]);
  EXPECT_EQ(order, (std::vector<std::string>{"narrow", "narrow2", "wide"}));
  // The last build's stages: the build itself took time; no UNIQUE check ran.
  const std::array<std::uint64_t, 7> stages = state.build_stages().nanos;
  EXPECT_GT(stages[0] + stages[1] + stages[4], 0u);
  EXPECT_EQ(stages[2], 0u);
  ASSERT_TRUE(c.execute_batch("CREATE INDEX IF NOT EXISTS wide ON t(a)"));
  EXPECT_EQ(state.build_stages().nanos, stages) << "a statement that builds nothing keeps them";
  // A count may read the narrow index in the table's place.
  auto count = c.query("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->rows[0][0].view().as_integer(), 3000);
}

// Key bytes cannot keep a registered comparator's order: the index is
// refused, naming itself, before any tree or catalog row exists.
TEST(CreateIndex, RegisteredCollationKeyRefusedBeforeAnyTree) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.create_collation("loose", [](ByteSpan a, ByteSpan b) { return a.size() <=> b.size(); }));
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a TEXT COLLATE loose, b TEXT); INSERT INTO t VALUES('x', 'y')"));
  for (const char* sql : {"CREATE INDEX ta ON t(a)", "CREATE INDEX ta ON t(b, b COLLATE loose)"}) {
    auto refused = c.execute(sql);
    ASSERT_FALSE(refused) << sql;
    const std::string message(refused.error().message());
    EXPECT_TRUE(message.starts_with("index ta: ") && message.find("whose order key bytes cannot keep") != std::string::npos)
        << message;
  }
  auto rows = c.query("SELECT count(*) FROM sqlite_schema WHERE type = 'index'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows[0][0].view().as_integer(), 0);
  EXPECT_TRUE(c.execute_batch("CREATE INDEX tb ON t(b COLLATE nocase)"));
}

}  // namespace
}  // namespace qv::engine
