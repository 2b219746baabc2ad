// Random schema changes among random writes, through the engine and through
// SQLite: CREATE and DROP INDEX (plain, UNIQUE, partial, expression),
// REINDEX, ALTER TABLE ADD, DROP and RENAME COLUMN, bulk and row inserts,
// updates and deletes, in and out of transactions that commit or roll back.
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
  std::mt19937_64 rng_;
  std::uint64_t next_column_ = 0;
};

// Every row, and each index there is read through itself.
std::vector<std::string> reads(EnginePair& pair) {
  std::vector<std::string> out = {"SELECT * FROM t ORDER BY a",
                                  "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name"};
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
  const char* schema = "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT)";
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
      ::testing::AssertionResult same = pair.same(sql);
      ASSERT_TRUE(same);
      if (sql == "BEGIN") in_batch = true;
      if (sql == "COMMIT" || sql == "ROLLBACK") in_batch = false;
      if (step % 10 == 9) {
        for (const std::string& read : reads(pair)) ASSERT_TRUE(pair.same(read)) << read;
      }
    }
    if (in_batch) { ASSERT_TRUE(pair.same("COMMIT")); }
    for (const std::string& read : reads(pair)) expected.emplace_back(read, pair.sqlite.query(read).rows);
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
