// Counts and scans that carry no key column, over leaves as writes leave
// them: clean, with changes pending (inserted, updated and deleted rows not
// yet folded into the leaf) and emptied, inside and after a transaction, in
// rowid and WITHOUT ROWID tables. Compared with SQLite.
#include <gtest/gtest.h>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

TEST(WriteCount, CountsOverPendingChanges) {
  testing::EnginePair pair = testing::memory_pair();
  testing::run_script(pair, {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL)",
      "CREATE TABLE w(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t SELECT i, printf('row %d', i), i / 7.0 FROM n",
      "INSERT INTO w SELECT 'k' || id, id FROM t WHERE id % 5 = 0",
  });
  const char* counts[] = {
      "SELECT count(*) FROM t", "SELECT count(*) FROM w", "SELECT count(b), sum(b) FROM t",
      "SELECT count(*), max(id) FROM t", "SELECT count(*) FROM t WHERE a LIKE 'row 1%'", "SELECT count(v) FROM w",
  };
  auto same_counts = [&](const char* when) {
    for (const char* sql : counts) EXPECT_TRUE(pair.same(sql)) << sql << " " << when;
  };
  same_counts("after the load");
  testing::run_script(pair, {"BEGIN", "DELETE FROM t WHERE id % 3 = 0", "UPDATE t SET b = NULL WHERE id % 7 = 1",
                             "INSERT INTO t VALUES(5001, 'late', 1.5)", "DELETE FROM w WHERE v > 2000"});
  same_counts("inside the transaction");
  testing::run_script(pair, {"ROLLBACK"});
  same_counts("after the rollback");
  testing::run_script(pair, {"DELETE FROM t WHERE id BETWEEN 100 AND 2900", "DELETE FROM w"});
  same_counts("after most rows went");
  testing::run_script(pair, {"DELETE FROM t"});
  same_counts("with no rows");
}

}  // namespace
}  // namespace qv::engine
