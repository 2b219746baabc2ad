// INSERTs whose rowids rise, inside a transaction, compared with SQLite: the
// table and its index after thousands of rows, automatic rowids after the
// largest row is deleted and after ROLLBACK TO, a present rowid refused, and
// a rolled-back transaction leaving the rows it found; loads in rising,
// falling and shuffled order changed anywhere afterwards.
//
// Deliberate differences: none in what is compared here.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// Loads in rising, falling and shuffled order leave leaves of different
// shapes (a rising one packs each last leaf and starts the next one empty);
// inserts between the loaded keys and deletes anywhere then change them.
TEST(AppendedRowsDifferential, LoadsInEveryOrderThenChangesAnywhere) {
  enum class Order { Rising, Falling, Shuffled };
  for (const Order order : {Order::Rising, Order::Falling, Order::Shuffled}) {
    SCOPED_TRACE(static_cast<int>(order));
    EnginePair pair = memory_pair();
    // The falling index takes a rising load at its start and a falling one at its end.
    run_script(pair, {"CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, a TEXT)", "CREATE INDEX tk ON t(k)",
                      "CREATE INDEX tf ON t(a DESC, id DESC)", "BEGIN"});
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 1; i <= 5000; ++i) ids.push_back(2 * i);
    if (order == Order::Falling) std::reverse(ids.begin(), ids.end());
    std::mt19937_64 rng(11);
    if (order == Order::Shuffled) std::shuffle(ids.begin(), ids.end(), rng);
    auto insert = [&](std::int64_t id) {
      const std::string sql = "INSERT INTO t VALUES(" + std::to_string(id) + ", " + std::to_string(id * 7 % 1000) +
                              ", 'alpha" + std::to_string(id) + "')";
      return pair.same(sql);
    };
    for (const std::int64_t id : ids) ASSERT_TRUE(insert(id));
    run_script(pair, {"COMMIT", "BEGIN"});
    EXPECT_TRUE(same_table_and_index(pair));
    for (int op = 0; op < 3000; ++op) {
      const std::int64_t id = static_cast<std::int64_t>(rng() % 10001) + 1;
      if (op % 3 == 2) {
        ASSERT_TRUE(pair.same("DELETE FROM t WHERE id = " + std::to_string(id)));
      } else if (id % 2 == 1) {
        ASSERT_TRUE(insert(id));
      } else {
        ASSERT_TRUE(pair.same("UPDATE t SET a = 'changed" + std::to_string(op) + "' WHERE id = " + std::to_string(id)));
      }
    }
    run_script(pair, {"COMMIT"});
    EXPECT_TRUE(same_table_and_index(pair));
    EXPECT_TRUE(pair.same("SELECT a, id FROM t INDEXED BY tf ORDER BY a DESC, id DESC"));
  }
}

}  // namespace
}  // namespace qv::engine
