// count(*) of whole tables and indexes compared with SQLite over the states
// a leaf can be in: empty, rows removed, rows added between others, changes
// of an open transaction (and after its rollback), WITHOUT ROWID tables,
// values stored out of line, and a table larger than the cache.
//
// Deliberate differences: none in what is compared here.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;

std::string series(int n, const std::string& select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         select;
}

struct CountCase {
  const char* name;
  std::vector<std::string> script;  // every statement compared, counts among them
};

const std::string kRowid = "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT); CREATE INDEX tb ON t(b)";
// The count of the table, of its index, and one that reads a column beside it.
const std::string kCounts[] = {"SELECT count(*) FROM t", "SELECT count(*) FROM t INDEXED BY tb",
                               "SELECT count(*), count(b), count(c) FROM t"};

std::vector<std::string> with_counts(std::vector<std::string> script) {
  std::vector<std::string> out;
  for (std::string& sql : script) {
    const bool counts_after = sql.rfind("SELECT", 0) != 0;
    out.push_back(std::move(sql));
    if (counts_after)
      for (const std::string& count : kCounts) out.push_back(count);
  }
  return out;
}

std::vector<CountCase> cases() {
  return {
      {"empty", with_counts({kRowid})},
      {"rows removed",
       with_counts({kRowid, series(5000, "INSERT INTO t SELECT i, i % 37, 'v' || i FROM n"),
                    "DELETE FROM t WHERE a % 3 = 0", "DELETE FROM t WHERE a BETWEEN 1000 AND 2500",
                    "DELETE FROM t WHERE a > 0"})},
      {"rows added between others",
       with_counts({kRowid, series(4000, "INSERT INTO t SELECT i * 4, i % 11, 'v' || i FROM n"),
                    series(4000, "INSERT INTO t SELECT i * 4 - 1, i % 13, 'w' || i FROM n WHERE i % 2 = 0"),
                    "DELETE FROM t WHERE a % 8 = 7",
                    series(300, "INSERT INTO t SELECT i * 4 - 2, NULL, NULL FROM n")})},
      {"open transaction",
       with_counts({kRowid, series(3000, "INSERT INTO t SELECT i, i % 7, 'v' || i FROM n"), "BEGIN",
                    "DELETE FROM t WHERE a % 5 = 0", series(500, "INSERT INTO t SELECT 10000 + i, i, 'x' FROM n"),
                    "UPDATE t SET b = NULL WHERE a % 7 = 0", "ROLLBACK", "BEGIN", "DELETE FROM t WHERE a < 100",
                    "COMMIT"})},
      {"without rowid",
       with_counts({"CREATE TABLE t(a TEXT, b INTEGER, c TEXT, PRIMARY KEY (a, b)) WITHOUT ROWID;"
                    "CREATE INDEX tb ON t(b)",
                    series(4000, "INSERT INTO t SELECT 'k' || (i % 61), i, 'v' || i FROM n"),
                    "DELETE FROM t WHERE b % 4 = 1", series(800, "INSERT INTO t SELECT 'j' || i, -i, NULL FROM n"),
                    "BEGIN", "DELETE FROM t WHERE a < 'k3'", "COMMIT"})},
      {"values out of line",
       with_counts({kRowid, series(200, "INSERT INTO t SELECT i, i % 3, hex(zeroblob(3000 + i)) FROM n"),
                    "DELETE FROM t WHERE a % 4 = 0", "UPDATE t SET c = hex(zeroblob(4500)) WHERE a % 5 = 0"})},
      {"larger than the cache",
       with_counts({"PRAGMA cache_size=8", kRowid,
                    series(60000, "INSERT INTO t SELECT i, i % 1000, 'value ' || i FROM n"),
                    "DELETE FROM t WHERE a % 9 = 0", "BEGIN",
                    series(2000, "INSERT INTO t SELECT 100000 + i, i, 'z' FROM n"),
                    "DELETE FROM t WHERE a BETWEEN 20000 AND 30000", "COMMIT"})},
  };
}

TEST(CountStatesDifferential, CountsMatchInEveryLeafState) {
  for (const CountCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EnginePair pair = memory_pair();
    for (const std::string& sql : c.script) {
      if (sql.find(';') != std::string::npos) {
        ASSERT_TRUE(pair.sqlite.execute(sql).ok()) << sql;
        ASSERT_TRUE(pair.connection.execute_batch(sql)) << sql;
        continue;
      }
      EXPECT_TRUE(pair.same(sql)) << sql;
    }
  }
}

}  // namespace
}  // namespace qv::engine
