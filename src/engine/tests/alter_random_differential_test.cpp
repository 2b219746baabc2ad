// Random schema changes among random writes, through the engine and through
// SQLite: CREATE and DROP INDEX (plain, UNIQUE, partial, expression),
// REINDEX, ALTER TABLE ADD, DROP and RENAME COLUMN, bulk and row inserts,
// updates and deletes, in and out of transactions that commit or roll back;
// views and triggers over the columns that change, a table a view reads
// renamed under it, and writes to a table whose generated columns carry
// NOT NULL and CHECK.
// After each statement the outcome (error text included) is compared, and
// every so often the rows and each index read through INDEXED BY; at the
// end the database is reopened and compared again. The seed is printed;
// QV_SEED sets it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/tests/engine_pair.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

std::uint64_t seed() {
  const char* text = std::getenv("QV_SEED");
  const std::uint64_t s = text ? std::strtoull(text, nullptr, 10) : 20261220;
  std::printf("QV_SEED=%llu\n", static_cast<unsigned long long>(s));
  return s;
}

class Script {
 public:
  explicit Script(std::uint64_t seed) : rng_(seed) {}

  std::string next(bool in_batch) {
    const std::uint64_t dice = pick(100);
    if (dice < 6) return in_batch ? (pick(3) ? "COMMIT" : "ROLLBACK") : "BEGIN";
    if (dice < 14) {
      const std::string name = "i" + std::to_string(pick(4));
      const char* shapes[] = {"(b)", "(c DESC, b)", "(b) WHERE c > 'm'", "(lower(c), b)", "(c COLLATE NOCASE)"};
      return std::string(pick(3) == 0 ? "CREATE UNIQUE INDEX " : "CREATE INDEX IF NOT EXISTS ") + name + " ON t" +
             shapes[pick(5)];
    }
    if (dice < 18) return "DROP INDEX IF EXISTS i" + std::to_string(pick(4));
    if (dice < 20) return pick(2) ? "REINDEX t" : "REINDEX i" + std::to_string(pick(4));
    if (dice < 24) return "ALTER TABLE t ADD COLUMN x" + std::to_string(next_column_++) + " DEFAULT " + number();
    if (dice < 27) return "ALTER TABLE t DROP COLUMN x" + std::to_string(pick(next_column_ + 1));
    if (dice < 29) {
      const std::string from = "x" + std::to_string(pick(next_column_ + 1));
      return "ALTER TABLE t RENAME COLUMN " + from + " TO x" + std::to_string(next_column_++);
    }
    if (dice < 33)
      return "INSERT INTO t(b, c) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(pick(2) ? 1100 : 300) + ") SELECT i % " + std::to_string(1 + pick(3000)) +
             ", substr('abcdefghijklmnopqrstuvwxyz', 1 + i % 26, 2) FROM n";
    if (dice < 55) return "INSERT INTO t(b, c) VALUES(" + number() + ", " + text() + ")";
    if (dice < 70) return "UPDATE t SET b = " + number() + " WHERE " + predicate();
    if (dice < 80) return "DELETE FROM t WHERE " + predicate();
    if (dice < 85) return "DELETE FROM t";
    if (dice < 90) return dependent();
    if (dice < 94) return generated_write();
    return "SELECT count(*), sum(b), min(c), max(a) FROM t WHERE " + predicate();
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  std::string number() { return pick(8) == 0 ? "NULL" : std::to_string(static_cast<std::int64_t>(pick(200)) - 100); }
  std::string text() {
    static const char* words[] = {"'a'", "'B'", "'ab'", "'z'", "'A'", "NULL", "'mm'", "'q'"};
    return words[pick(8)];
  }
  std::string predicate() {
    switch (pick(4)) {
      case 0: return "a < " + std::to_string(pick(600));
      case 1: return "b > " + number();
      case 2: return "c = " + text();
      default: return "a % 5 = " + std::to_string(pick(5));
    }
  }
  std::string added_column() { return "x" + std::to_string(pick(next_column_ + 1)); }
  // Views, triggers and a renamed table that read the columns the ALTER
  // statements add, rename and drop, and queries of them between those.
  std::string dependent() {
    const std::string n = std::to_string(pick(3));
    switch (pick(7)) {
      case 0:
        return "CREATE VIEW IF NOT EXISTS v" + n + " AS SELECT a, " + added_column() + " AS y, b FROM t WHERE " +
               added_column() + " IS NOT NULL OR b > 0";
      case 1: return "DROP VIEW IF EXISTS v" + n;
      case 2:
        return "CREATE TRIGGER IF NOT EXISTS r" + n + " AFTER UPDATE ON t BEGIN INSERT INTO log VALUES(OLD." +
               added_column() + ", NEW.b); END";
      case 3: return "DROP TRIGGER IF EXISTS r" + n;
      case 4: return pick(2) ? "ALTER TABLE w RENAME TO w_b" : "ALTER TABLE w_b RENAME TO w";
      case 5: return "SELECT * FROM v" + n + " ORDER BY a";
      default: return "SELECT y, count(*) FROM v" + n + " GROUP BY y ORDER BY y";
    }
  }
  // Writes to a table whose generated columns carry NOT NULL and CHECK.
  std::string generated_write() {
    switch (pick(3)) {
      case 0: return "INSERT INTO g(b) VALUES(" + number() + ")";
      case 1: return "UPDATE g SET b = " + number() + " WHERE a % 3 = " + std::to_string(pick(3));
      default: return "INSERT OR REPLACE INTO g(a, b) VALUES(" + std::to_string(pick(8)) + ", " + number() + ")";
    }
  }
  std::mt19937_64 rng_;
  std::uint64_t next_column_ = 0;
};

// Every row, and each index there is read through itself.
std::vector<std::string> reads(EnginePair& pair) {
  std::vector<std::string> out = {"SELECT * FROM t ORDER BY a", "SELECT * FROM g ORDER BY a",
                                  "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name"};
  const oracle::QueryResult readable = pair.sqlite.query(
      "SELECT name FROM sqlite_schema WHERE name IN ('log', 'w', 'w_b') OR type = 'view' ORDER BY name");
  for (const oracle::Row& row : readable.rows) out.push_back("SELECT * FROM " + row[0].bytes + " ORDER BY 1, 2");
  const oracle::QueryResult indexes =
      pair.sqlite.query("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL");
  for (const oracle::Row& row : indexes.rows) {
    const std::string& sql = row[1].bytes;
    const std::size_t where = sql.find(" WHERE ");
    out.push_back("SELECT a FROM t INDEXED BY " + row[0].bytes +
                  (where == std::string::npos ? "" : sql.substr(where)) + " ORDER BY a");
  }
  return out;
}

TEST(AlterRandomDifferential, SchemaChangesAmongWrites) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("random_ddl.tvb");
  Script script(seed());
  const char* schema =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT);"
      "CREATE TABLE log(x, y);"
      "CREATE TABLE w(p, q);"
      "INSERT INTO w VALUES(1, 'a'), (2, NULL);"
      "CREATE VIEW vw AS SELECT p, q FROM w WHERE p > 0;"
      "CREATE TABLE g(a INTEGER PRIMARY KEY, b INTEGER, c AS (b * 2) CHECK (c < 150), d AS (nullif(b, 7)) NOT NULL, "
      "e AS (coalesce(b, 0) + a) STORED)";
  // What SQLite reads at the end, for the reopened file.
  std::vector<std::pair<std::string, std::vector<oracle::Row>>> expected;
  {
    auto db = connect::Database::open_on(vfs, path);
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    ASSERT_TRUE(pair.sqlite.execute(schema).ok());
    ASSERT_TRUE(pair.connection.execute_batch(schema));
    bool in_batch = false;
    for (int step = 0; step < 300; ++step) {
      const std::string sql = script.next(in_batch);
      SCOPED_TRACE("step " + std::to_string(step) + ": " + sql);
      if (in_batch && sql.starts_with("ALTER")) {
        // An ALTER TABLE that fails inside a transaction leaves SQLite reading
        // the schema the change would have made, though its statement is
        // undone (docs/sqlite-differences.md): the outcome is compared, then
        // the transaction ends on both sides.
        const oracle::QueryResult theirs = pair.sqlite.query(sql);
        Result<Outcome> mine = pair.connection.query(sql);
        ASSERT_EQ(theirs.status.ok(), mine.has_value()) << theirs.status;
        if (!mine) {
          ASSERT_EQ(std::string(mine.error().message()), theirs.status.message);
          ASSERT_TRUE(pair.same("ROLLBACK"));
          in_batch = false;
        }
      } else {
        ::testing::AssertionResult same = pair.same(sql);
        ASSERT_TRUE(same);
        if (sql == "BEGIN") in_batch = true;
        if (sql == "COMMIT" || sql == "ROLLBACK") in_batch = false;
      }
      if (step % 10 == 9) {
        for (const std::string& read : reads(pair)) ASSERT_TRUE(pair.same(read)) << read;
      }
    }
    if (in_batch) { ASSERT_TRUE(pair.same("COMMIT")); }
    // A view broken by the changes fails on both sides, compared above.
    for (const std::string& read : reads(pair)) {
      oracle::QueryResult rows = pair.sqlite.query(read);
      if (rows.status.ok()) expected.emplace_back(read, std::move(rows.rows));
    }
  }
  auto db = connect::Database::open_on(vfs, path);
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  for (const auto& [read, rows] : expected) {
    auto mine = c.query(read);
    ASSERT_TRUE(mine) << read << ": " << mine.error().to_string();
    EXPECT_TRUE(oracle::same_rows_in_order(testing::cells_of(mine->rows), rows)) << read;
  }
}

}  // namespace
}  // namespace qv::engine
