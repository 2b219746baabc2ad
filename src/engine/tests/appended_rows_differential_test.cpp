// INSERTs whose rowids rise, inside a transaction, compared with SQLite: the
// table and its index after thousands of rows, automatic rowids after the
// largest row is deleted and after ROLLBACK TO, a present rowid refused, and
// a rolled-back transaction leaving the rows it found.
//
// Deliberate differences: none in what is compared here.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;
using testing::memory_pair;
using testing::run_script;

void insert_rows(EnginePair& pair, std::int64_t from, std::int64_t to, bool automatic) {
  for (std::int64_t id = from; id <= to; ++id) {
    const std::string sql = "INSERT INTO t VALUES(" + (automatic ? std::string("NULL") : std::to_string(id)) + ", " +
                            std::to_string(id * 7 % 1000) + ", 'alpha" + std::to_string(id) + "')";
    ASSERT_TRUE(pair.same(sql)) << sql;
  }
}

::testing::AssertionResult same_table_and_index(EnginePair& pair) {
  for (const char* sql : {"SELECT * FROM t ORDER BY id", "SELECT k, id FROM t INDEXED BY tk ORDER BY k, id",
                          "SELECT count(*), max(id), sum(k) FROM t", "SELECT id, a FROM t WHERE k = 7 ORDER BY id",
                          "PRAGMA integrity_check"}) {
    ::testing::AssertionResult r = pair.same(sql);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

TEST(AppendedRowsDifferential, RisingRowidsInATransaction) {
  EnginePair pair = memory_pair();
  run_script(pair, {"CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, a TEXT)", "CREATE INDEX tk ON t(k)", "BEGIN"});
  insert_rows(pair, 1, 6000, false);
  EXPECT_TRUE(same_table_and_index(pair));
  run_script(pair, {
      // A present rowid, the largest and one below it, is refused.
      "INSERT INTO t VALUES(6000, 1, 'again')",
      "INSERT INTO t VALUES(17, 1, 'again')",
      // The largest row deleted: the next automatic rowid takes its place.
      "DELETE FROM t WHERE id = 6000",
      "INSERT INTO t VALUES(NULL, 5, 'after the delete') RETURNING id",
      "SELECT last_insert_rowid()",
      "SAVEPOINT s",
  });
  insert_rows(pair, 6001, 7000, true);
  run_script(pair, {
      "ROLLBACK TO s",
      "INSERT INTO t VALUES(NULL, 6, 'after the rollback') RETURNING id",
      "DELETE FROM t WHERE id > 5990",
      "INSERT INTO t VALUES(NULL, 7, 'after a range went') RETURNING id",
      "COMMIT",
  });
  EXPECT_TRUE(same_table_and_index(pair));
  // A transaction of appends rolled back leaves the table as it found it.
  run_script(pair, {"BEGIN"});
  insert_rows(pair, 8000, 11000, false);
  run_script(pair, {"ROLLBACK", "INSERT INTO t VALUES(NULL, 8, 'after the rollback') RETURNING id"});
  EXPECT_TRUE(same_table_and_index(pair));
}

}  // namespace
}  // namespace qv::engine
