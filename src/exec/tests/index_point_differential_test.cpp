// Equality SELECTs through a secondary index, against SQLite, over index
// leaves holding entries still pending beside their stored ones: keys held
// once stored, once pending, several times across both, moved to another
// key by an UPDATE (the stored entry marked deleted, the new one pending),
// deleted, and never held; an integer index and a NOCASE text index, whose
// equal keys differ in case. A pending entry missed, a replaced or deleted
// stored entry seen, or an entry of a neighbouring key taken gives wrong rows.
//
// Deliberate differences: none over these statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/testing/dml_harness.h"
#include "exec/testing/oracle_pair.h"
#include "tree/leaf/read.h"

namespace qv::exec {
namespace {

using Pair = testing::BasicOraclePair<testing::DmlHarness>;

std::uint32_t index_root(const testing::DmlHarness& h, std::string_view name) {
  for (const sql::TableInfo* table : h.schema().every_table())
    for (const sql::IndexInfo& index : table->indexes)
      if (index.name == name) return index.root;
  ADD_FAILURE() << "no index named " << name;
  return 0;
}

// The leaves of the tree with entries pending.
std::size_t pending_leaves(testing::DmlHarness& h, std::uint32_t root) {
  std::size_t pending = 0;
  auto parts = h.parts_for(root);
  tree::PagedTree* tree = h.get_mut(root);
  EXPECT_TRUE(parts && tree);
  if (!parts || !tree) return 0;
  EXPECT_TRUE(tree->visit_leaves_as_stored(parts->database->pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    pending += leaf.delta_count() > 0 ? 1 : 0;
    return true;
  }));
  return pending;
}

void write(Pair& db, const std::string& sql) {
  SCOPED_TRACE(sql);
  ASSERT_TRUE(db.sqlite.execute(sql).ok());
  auto mine = db.ours.exec(sql);
  ASSERT_TRUE(mine) << mine.error().to_string();
}

std::vector<std::string> sorted_rows(const std::vector<oracle::Row>& rows) {
  std::vector<std::string> out;
  for (const oracle::Row& r : rows) out.push_back(oracle::show(r));
  std::ranges::sort(out);
  return out;
}

// The same rows on both sides, in any order.
void same(Pair& db, const std::string& sql) {
  SCOPED_TRACE(sql);
  const oracle::QueryResult theirs = db.sqlite.query(sql);
  auto mine = db.ours.exec(sql);
  ASSERT_TRUE(theirs.status.ok()) << theirs.status;
  ASSERT_TRUE(mine) << mine.error().to_string();
  EXPECT_EQ(sorted_rows(testing::oracle_rows(mine->rows)), sorted_rows(theirs.rows));
}

TEST(IndexPointDifferential, EqualitiesOverPendingEntriesFindEveryLiveEntryAndNoOther) {
  Pair db({"CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER, t TEXT COLLATE NOCASE)", "CREATE INDEX rk ON r(k)",
           "CREATE INDEX rt ON r(t)"});
  // Stored entries: every key below 3000 once, k = id * 7 % 3001; every
  // tenth key a second time; t a text of 500 values, in two cases.
  write(db,
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
        "INSERT INTO r SELECT i, i * 7 % 3001, CASE WHEN i % 2 = 0 THEN 'Key' ELSE 'key' END || (i % 500) FROM s");
  write(db,
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
        "INSERT INTO r SELECT 10000 + i, i * 10, 'KEY' || i FROM s");
  // Single-row writes, which leave entries pending in the leaves: new keys,
  // more entries under held keys, keys moved and deleted.
  for (int i = 1; i <= 200; ++i) {
    const std::string id = std::to_string(20000 + i);
    const int k = i % 4 == 0 ? 5000 + i : i * 13 % 3001;
    write(db, "INSERT INTO r VALUES(" + id + ", " + std::to_string(k) + ", 'kEy" + std::to_string(i % 600) + "')");
  }
  for (int id = 5; id <= 3000; id += 37) write(db, "UPDATE r SET k = k + 7000, t = 'moved' WHERE id = " + std::to_string(id));
  for (int id = 11; id <= 3000; id += 41) write(db, "DELETE FROM r WHERE id = " + std::to_string(id));
  write(db, "DELETE FROM r WHERE id = 20008");  // a pending entry deleted
  write(db, "UPDATE r SET k = 13 WHERE id = 20002");  // a pending entry moved onto a stored key
  ASSERT_GT(pending_leaves(db.ours, index_root(db.ours, "rk")), 0u);
  ASSERT_GT(pending_leaves(db.ours, index_root(db.ours, "rt")), 0u);

  std::vector<std::string> keys = {"-1", "0", "3001", "4999", "NULL", "7005", "13", "26", "5008", "5004"};
  for (int k = 1; k <= 3000; k += 7) keys.push_back(std::to_string(k));
  for (int k = 10; k <= 3000; k += 290) keys.push_back(std::to_string(k));
  for (const std::string& k : keys) {
    same(db, "SELECT id, t FROM r WHERE k = " + k);
    same(db, "SELECT count(*) FROM r WHERE k = " + k);
  }
  const std::vector<std::string> texts = {"'key7'", "'KEY7'", "'kEy123'", "'key499'", "'moved'", "'key500'", "''"};
  for (const std::string& t : texts) same(db, "SELECT id, k FROM r WHERE t = " + t);
  for (int i = 0; i < 600; i += 23) same(db, "SELECT id FROM r WHERE t = 'KEY" + std::to_string(i) + "'");
}

TEST(IndexPointDifferential, PointsOverPendingRowsAtLeafEndsUnderEveryKeyOrder) {
  // A descending integer index, a descending NOCASE index and an index of
  // texts longer than a slot, over a table whose rows and entries are
  // stored, then written one at a time below and above every stored key
  // (the first and last positions of their leaves) and between, removed and
  // moved. Each equality, by row id and by each index, reads the row a
  // pending row replaced or the stored row itself.
  Pair db({"CREATE TABLE p(id INTEGER PRIMARY KEY, k INTEGER, t TEXT COLLATE NOCASE, u TEXT)",
           "CREATE INDEX pk ON p(k DESC)", "CREATE INDEX pt ON p(t DESC)", "CREATE INDEX pu ON p(u)"});
  write(db,
        "WITH RECURSIVE s(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM s WHERE i < 2599) "
        "INSERT INTO p SELECT i, i * 7 % 2503, CASE WHEN i % 2 = 0 THEN 'Tee' ELSE 'tEE' END || (i % 400), "
        "'a text longer than any slot of its column, number ' || (i * 3 % 2500) FROM s");
  auto row = [](int id, int k, const std::string& t, int u) {
    return "INSERT INTO p VALUES(" + std::to_string(id) + ", " + std::to_string(k) + ", '" + t + "', " +
           "'a text longer than any slot of its column, number " + std::to_string(u) + "')";
  };
  for (int i = 1; i <= 40; ++i) {
    write(db, row(i, -i, "aaa" + std::to_string(i), -i));                   // below every stored key
    write(db, row(5000 + i, 90000 + i, "zzz" + std::to_string(i), 9000 + i));  // above every stored key
    write(db, row(3000 + i, i * 61 % 2503, "TEE" + std::to_string(i * 9 % 400), i * 61 % 2500));  // between
  }
  for (int id = 100; id <= 2599; id += 97) write(db, "DELETE FROM p WHERE id = " + std::to_string(id));
  for (int id = 130; id <= 2599; id += 89)
    write(db, "UPDATE p SET k = k + 50000, t = 'moved' || id, u = 'moved' WHERE id = " + std::to_string(id));
  write(db, "DELETE FROM p WHERE id = 1");     // the first pending row of the table removed
  write(db, "DELETE FROM p WHERE id = 5040");  // and the last
  write(db, "UPDATE p SET k = -2, t = 'AAA2' WHERE id = 5001");  // onto a pending key
  for (const char* name : {"pk", "pt", "pu"}) ASSERT_GT(pending_leaves(db.ours, index_root(db.ours, name)), 0u);

  std::vector<int> ids = {0, 1, 2, 40, 41, 99, 100, 101, 197, 2599, 2600, 3001, 3040, 5001, 5039, 5040, 5041};
  for (int id = 100; id <= 2599; id += 53) ids.push_back(id);
  for (const int id : ids) same(db, "SELECT k, u FROM p WHERE id = " + std::to_string(id));
  std::vector<int> ks = {-41, -40, -2, -1, 0, 1, 2502, 2503, 90001, 90040, 90041, 50130, 61};
  for (int k = 3; k <= 2503; k += 59) ks.push_back(k);
  for (const int k : ks) same(db, "SELECT id, t FROM p WHERE k = " + std::to_string(k));
  const std::vector<std::string> ts = {"'aaa1'", "'AAA2'", "'aaa40'", "'ZZZ40'", "'zzz41'", "'tee0'",
                                       "'TEE399'", "'tee9'", "'moved130'", "'Tee'"};
  for (const std::string& t : ts) same(db, "SELECT id, k FROM p WHERE t = " + t);
  for (const int u : {-40, -1, 0, 3, 2499, 9001, 9040, 61, 2440}) {
    same(db, "SELECT id FROM p WHERE u = 'a text longer than any slot of its column, number " + std::to_string(u) +
                 "'");
  }
  same(db, "SELECT id FROM p WHERE u = 'moved'");
}

}  // namespace
}  // namespace qv::exec
