// Index ranges, IN lists and OR arms whose entries name their table rows in
// scattered row id order, against SQLite: the table's rows stored, pending
// beside stored ones, replaced, removed, with texts out of line and row ids
// near both ends of the range, many rows under one leaf and rows under
// leaves of their own. A row read from the wrong leaf, missed, or put out of
// the entries' order gives wrong rows.
//
// Deliberate differences: none over these statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec/testing/dml_harness.h"
#include "exec/testing/oracle_pair.h"

namespace qv::exec {
namespace {

using Pair = testing::BasicOraclePair<testing::DmlHarness>;

void write(Pair& db, const std::string& sql) {
  SCOPED_TRACE(sql);
  ASSERT_TRUE(db.sqlite.execute(sql).ok());
  auto mine = db.ours.exec(sql);
  ASSERT_TRUE(mine) << mine.error().to_string();
}

std::vector<std::string> shown(const std::vector<oracle::Row>& rows) {
  std::vector<std::string> out;
  for (const oracle::Row& r : rows) out.push_back(oracle::show(r));
  return out;
}

// The same rows on both sides, in the same order or, with `any_order`, in any.
void same(Pair& db, const std::string& sql, bool any_order = false) {
  SCOPED_TRACE(sql);
  const oracle::QueryResult theirs = db.sqlite.query(sql);
  auto mine = db.ours.exec(sql);
  ASSERT_TRUE(theirs.status.ok()) << theirs.status;
  ASSERT_TRUE(mine) << mine.error().to_string();
  std::vector<std::string> want = shown(theirs.rows);
  std::vector<std::string> got = shown(testing::oracle_rows(mine->rows));
  if (any_order) {
    std::ranges::sort(want);
    std::ranges::sort(got);
  }
  EXPECT_EQ(got, want);
}

TEST(IndexRangeRowsDifferential, RowsOfScatteredEntriesComeWholeAndInTheEntriesOrder) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, a TEXT, b REAL)", "CREATE INDEX tk ON t(k)"});
  // k = id * 7 % 4001 scatters neighbouring keys over the table; every
  // twentieth row has a text longer than a page.
  write(db,
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 4000) "
        "INSERT INTO t SELECT i, i * 7 % 4001, CASE WHEN i % 20 = 0 THEN replace(hex(zeroblob(4500)), '0', 'x') || i "
        "ELSE 'row' || i END, i / 3.0 FROM s");
  // Row ids near both ends of the range, under keys shared with stored rows.
  for (int i = 0; i < 30; ++i) {
    write(db, "INSERT INTO t VALUES(" + std::to_string(9223372036854775807LL - i) + ", " + std::to_string(i * 13) +
                  ", 'top" + std::to_string(i) + "', NULL)");
    write(db, "INSERT INTO t VALUES(" + std::to_string(-9223372036854775807LL + i) + ", " + std::to_string(i * 17) +
                  ", 'bottom" + std::to_string(i) + "', -1.5)");
  }
  // Rows pending in the table's leaves: new ones between the stored, stored
  // ones replaced (some by a text out of line), removed, moved to another key.
  for (int i = 1; i <= 150; ++i)
    write(db, "INSERT INTO t VALUES(" + std::to_string(4000 + 2 * i) + ", " + std::to_string(i * 29 % 4001) +
                  ", 'late" + std::to_string(i) + "', " + std::to_string(i) + ")");
  for (int id = 3; id <= 4000; id += 31)
    write(db, "UPDATE t SET a = " + std::string(id % 2 ? "'changed'" : "replace(hex(zeroblob(3500)), '0', 'y')") + " || id WHERE id = " +
                  std::to_string(id));
  for (int id = 7; id <= 4000; id += 43) write(db, "DELETE FROM t WHERE id = " + std::to_string(id));
  for (int id = 9; id <= 4000; id += 53) write(db, "UPDATE t SET k = k + 1 WHERE id = " + std::to_string(id));

  const std::vector<std::pair<int, int>> ranges = {{0, 1}, {0, 40}, {100, 1100}, {3990, 4010}, {-5, 5},
                                                   {250, 251}, {1, 4001}, {2000, 2600}, {4001, 5000}};
  for (const auto& [low, high] : ranges) {
    const std::string where = " WHERE k >= " + std::to_string(low) + " AND k < " + std::to_string(high);
    same(db, "SELECT id, k, a, b FROM t" + where);
    same(db, "SELECT a FROM t" + where);
    same(db, "SELECT id, length(a) FROM t" + where + " ORDER BY k DESC");
  }
  std::string in_list = "0";
  for (int k = 11; k < 4001; k += 97) in_list += ", " + std::to_string(k);
  same(db, "SELECT id, a, b FROM t WHERE k IN (" + in_list + ")", true);
  same(db, "SELECT id, k FROM t WHERE k BETWEEN 10 AND 60 OR k BETWEEN 3000 AND 3100", true);
}

}  // namespace
}  // namespace qv::exec
