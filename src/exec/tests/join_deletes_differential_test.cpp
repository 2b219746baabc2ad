// Joins and key probes over trees whose equal keys run across leaves, after
// rows were deleted, moved and written between the queries, against SQLite.
// b changes through DELETE, UPDATE and INSERT statements on both sides; w's
// rows are deleted and written one at a time straight into its tree (and
// through SQLite), so its leaves hold rows still marked deleted and pending
// rows: a match counted from a deleted run, a pending row missed, or a walk
// that stops at a leaf whose run was all deleted gives wrong rows.
//
// Deliberate differences: none over these statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "exec/testing/dml_harness.h"
#include "exec/testing/oracle_pair.h"
#include "tree/types.h"

namespace qv::exec {
namespace {

using Pair = testing::BasicOraclePair<testing::DmlHarness>;

std::vector<std::string> sorted_rows(const std::vector<oracle::Row>& rows) {
  std::vector<std::string> out;
  for (const oracle::Row& r : rows) out.push_back(oracle::show(r));
  std::ranges::sort(out);
  return out;
}

// The same rows on both sides; for a write (not `reads`) the same count of changes.
void same(Pair& db, const std::string& sql, bool reads = false) {
  SCOPED_TRACE(sql);
  const oracle::QueryResult theirs = db.sqlite.query(sql);
  auto mine = db.ours.exec(sql);
  ASSERT_TRUE(theirs.status.ok()) << theirs.status;
  ASSERT_TRUE(mine) << mine.error().to_string() << " | " << mine.error().detail();
  EXPECT_EQ(sorted_rows(testing::oracle_rows(mine->rows)), sorted_rows(theirs.rows));
  if (reads || sql.starts_with("SELECT")) return;
  EXPECT_EQ(mine->changes, db.sqlite.changes());
}

// Leaves of the tree with deleted rows still marked, and with pending rows.
std::pair<std::size_t, std::size_t> changed_leaves(testing::DmlHarness& h, std::uint32_t root) {
  std::size_t tombstoned = 0, pending = 0;
  auto parts = h.parts_for(root);
  EXPECT_TRUE(parts);
  tree::PagedTree* tree = h.get_mut(root);
  EXPECT_TRUE(tree);
  if (!parts || !tree) return {0, 0};
  EXPECT_TRUE(tree->visit_leaves_as_stored(parts->database->pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
    tombstoned += leaf.has_flag(tree::leaf_flag::kTombstones) ? 1 : 0;
    pending += leaf.delta_count() > 0 ? 1 : 0;
    return true;
  }));
  return {tombstoned, pending};
}

// Writes w's rows one at a time straight into its tree, as single-row
// writes leave them (a deleted row stays marked in its leaf, a new one
// waits among the leaf's pending rows), and the same rows through SQLite.
struct SingleRowWrites {
  Pair& db;
  std::uint32_t root;
  std::set<std::pair<std::int64_t, std::int64_t>> keys;  // (k, seq) held

  std::vector<Datum> row_of(std::int64_t k, std::int64_t seq, std::optional<std::int64_t> v) const {
    const std::shared_ptr<const TreeLayout> layout = db.ours.layout(root);
    std::vector<Datum> row(v ? layout->width : layout->key_columns);
    const std::int64_t values[] = {k, seq, v.value_or(0)};
    for (std::size_t c = 0; c < 3; ++c)
      if (const auto at = layout->column_map[c]; at && *at < row.size()) row[*at] = Datum::integer(values[c]);
    return row;
  }
  void remove(std::int64_t k, std::int64_t seq) {
    auto parts = db.ours.parts_for(root);
    ASSERT_TRUE(parts);
    const std::vector<Datum> key = row_of(k, seq, std::nullopt);
    ASSERT_TRUE(db.ours.get_mut(root)->delete_key(*parts->database, *parts->log, key));
    ASSERT_TRUE(db.sqlite.execute("DELETE FROM w WHERE k = " + std::to_string(k) + " AND seq = " + std::to_string(seq)).ok());
    keys.erase({k, seq});
  }
  void put(std::int64_t k, std::int64_t seq, std::int64_t v) {
    auto parts = db.ours.parts_for(root);
    ASSERT_TRUE(parts);
    const std::vector<Datum> row = row_of(k, seq, v);
    ASSERT_TRUE(db.ours.get_mut(root)->put_row(*parts->database, *parts->log, row, false, true, false));
    ASSERT_TRUE(db.sqlite.execute("INSERT OR REPLACE INTO w VALUES(" + std::to_string(k) + ", " + std::to_string(seq) +
                                  ", " + std::to_string(v) + ")").ok());
    keys.insert({k, seq});
  }
};

std::uint32_t root_of(const testing::DmlHarness& h, std::string_view name) {
  for (const sql::TableInfo* table : h.schema().every_table()) {
    if (table->name == name) return table->root;
    for (const sql::IndexInfo& index : table->indexes)
      if (index.name == name) return index.root;
  }
  ADD_FAILURE() << "no tree named " << name;
  return 0;
}

TEST(JoinDeletesDifferential, JoinsAndProbesSeeOnlyLiveRowsAfterDeletes) {
  Pair db({"CREATE TABLE a(id INTEGER PRIMARY KEY, k)", "CREATE TABLE b(id INTEGER PRIMARY KEY, k, v)",
           "CREATE INDEX b_k ON b(k)", "CREATE TABLE w(k, seq, v, PRIMARY KEY(k, seq)) WITHOUT ROWID"});
  // Rows written through both sides: outer keys 0 to 13, NULL, '3' and 3.0.
  auto write = [&](const std::string& sql) { same(db, sql); };
  for (int i = 0; i < 110; ++i) write("INSERT INTO a VALUES(" + std::to_string(i + 1) + ", " + std::to_string(i) + ")");
  write("INSERT INTO a VALUES(200, NULL), (201, '30'), (202, 30.0), (203, '3'), (204, 3.0)");
  // Key 3 runs over many leaves of b's index and of w; the others are spread.
  write("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
        "INSERT INTO b SELECT x, CASE WHEN x % 3 = 0 THEN 3 ELSE x % 11 END, x * 7 FROM c");
  // w: long runs at the multiples of 10 (30 the longest), and between them
  // short runs of three rows, inside leaves of the long ones.
  write("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
        "INSERT INTO w SELECT CASE WHEN x % 3 = 0 THEN 30 ELSE 10 * (x % 11) END, x, x * 7 FROM c");
  write("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 164) "
        "INSERT INTO w SELECT 10 * (x / 15) + 1 + (x % 15) / 3, x, x FROM c");

  // A leaf read twice in one state is read as a merged copy from then on, so
  // each round starts with another of w's queries, which sees its leaves as stored.
  const std::vector<std::string> w_queries{
      "SELECT a.id FROM a WHERE NOT EXISTS (SELECT 1 FROM w WHERE w.k = a.k)",
      "SELECT a.id, count(w.seq), sum(w.v) FROM a JOIN w ON w.k = a.k GROUP BY a.id",
      "SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM w WHERE w.k = a.k)",
      "SELECT a.id, count(w.seq) FROM a JOIN w ON w.k BETWEEN a.k AND a.k + 1 GROUP BY a.id",
      "SELECT a.id, count(w.seq) FROM a JOIN w ON w.k = a.k AND w.seq >= 1500 GROUP BY a.id",
      "SELECT a.id FROM a WHERE a.k IN (SELECT k FROM w)",
  };
  const std::vector<std::string> queries{
      "SELECT a.id, count(b.id), sum(b.v) FROM a JOIN b ON b.k = a.k GROUP BY a.id",
      "SELECT a.id, count(b.id), sum(b.v) FROM a LEFT JOIN b ON b.k = a.k GROUP BY a.id",
      "SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k)",
      "SELECT a.id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)",
      "SELECT a.id, (SELECT count(*) FROM b WHERE b.k = a.k) FROM a",
      "SELECT a.id, count(b.id) FROM a JOIN b ON b.k > a.k AND b.k <= a.k + 1 GROUP BY a.id",
  };
  const std::uint64_t seed = std::getenv("QV_SEED") ? std::strtoull(std::getenv("QV_SEED"), nullptr, 10) : 23;
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  SingleRowWrites w{db, root_of(db.ours, "w"), {}};
  for (int x = 1; x <= 3000; ++x) w.keys.insert({x % 3 == 0 ? 30 : 10 * (x % 11), x});
  for (int x = 0; x < 165; ++x) w.keys.insert({10 * (x / 15) + 1 + (x % 15) / 3, x});
  // Most of key 3's run in b (30's in w) goes first, so its leading leaves held deleted rows only.
  write("DELETE FROM b WHERE k = 3 AND id < 2200");
  for (int x = 3; x < 2200; x += 3) w.remove(30, x);
  // Keys 5 and 8 of b (50 and 80 of w) lose every row; the second gets rows again.
  write("DELETE FROM b WHERE k IN (5, 8)");
  for (const auto& key : std::set(w.keys))
    if (key.first == 50 || key.first == 80) w.remove(key.first, key.second);
  write("INSERT INTO b VALUES(5001, 8, 1), (5002, 8, 2)");
  w.put(80, 5001, 1);
  w.put(80, 5002, 2);
  // Short runs deleted whole (their leaf keeps them marked), and short runs
  // deleted and written again (their leaf holds them as pending rows only).
  for (int j = 0; j < 11; ++j)
    for (int d = 1; d <= 3; ++d) {
      const int k = 10 * j + d;
      for (int x = 15 * j + 3 * (d - 1); x < 15 * j + 3 * d; ++x) w.remove(k, x);
      if (d == 3) w.put(k, 7000 + k, k);
    }
  bool seen = false;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (std::size_t q = 0; q < w_queries.size(); ++q) same(db, w_queries[(q + round) % w_queries.size()]);
    for (const std::string& sql : queries) same(db, sql);
    const auto [tombstoned, pending] = changed_leaves(db.ours, w.root);
    seen = seen || (tombstoned > 0 && pending > 0);
    for (int i = 0; i < 40; ++i) {
      const std::int64_t k = static_cast<std::int64_t>(rng() % 110);
      const std::int64_t id = static_cast<std::int64_t>(1 + rng() % 3000);
      switch (rng() % 6) {
        case 0: write("DELETE FROM b WHERE k = " + std::to_string(k) + " AND id < " + std::to_string(id)); break;
        case 1: write("UPDATE b SET k = " + std::to_string(k) + " WHERE id = " + std::to_string(id)); break;
        case 2:
          write("INSERT INTO b VALUES(" + std::to_string(6000 + 40 * round + i) + ", " + std::to_string(k) + ", " +
                std::to_string(id) + ")");
          break;
        case 3: w.put(k, 6000 + 40 * round + i, id); break;
        case 4: {
          // Every row of a short run: a leaf keeps a run of deleted rows only.
          for (auto at = w.keys.lower_bound({k, 0}); at != w.keys.end() && at->first == k && k % 10 != 0;)
            w.remove(k, (at++)->second);
          break;
        }
        default: {
          // The first held row of the key, or of the next key that has one.
          const auto at = w.keys.lower_bound({k, 0});
          if (at != w.keys.end()) w.remove(at->first, at->second);
        }
      }
    }
  }
  // The fixture held what the test is about.
  EXPECT_TRUE(seen);
}

// A join sought through an index by equal keys finds a probe inside the
// leaf the last probe kept when its run lies inside that leaf. Keys rising,
// falling, jumping and repeating against runs of one key that stay inside
// a leaf or cross into the next, runs longer than a gathered one, an outer
// side of several batches and a LIMIT among them; then the same over leaves
// with deleted and pending entries (single-row writes), and an INSERT that
// reads the join while it writes the table the join seeks.
TEST(JoinDeletesDifferential, ProbesInsideTheLastLeafAgreeWithTheWalk) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, b INT, c TEXT)", "CREATE INDEX t_b ON t(b)"});
  auto write = [&](const std::string& sql) { same(db, sql); };
  write("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 20000) "
        "INSERT INTO t SELECT i, CASE WHEN i % 997 = 0 THEN NULL WHEN i < 3000 THEN i / 40 ELSE i % 4001 END, "
        "'c' || (i % 7) FROM s");
  const std::string k = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 5000) ";
  const std::vector<std::string> reads = {
      k + "SELECT k.i, t.id FROM k JOIN t ON t.b = k.i",
      k + "SELECT k.i, t.id FROM k JOIN t ON t.b = 5000 - k.i",
      k + "SELECT k.i, t.id, t.c FROM k JOIN t ON t.b = (k.i * 31) % 4003",
      k + "SELECT k.i, t.id FROM k JOIN t ON t.b = k.i / 3",
      k + "SELECT k.i, t.id FROM k JOIN t ON t.b = k.i % 80",
      k + "SELECT count(*), sum(t.id) FROM k JOIN t ON t.b = k.i % 4001",
      k + "SELECT k.i, t.id FROM k JOIN t ON t.b = k.i LIMIT 3001",
      k + "SELECT k.i, t.id FROM k JOIN t ON t.b = CASE WHEN k.i % 5 = 0 THEN NULL ELSE k.i END",
  };
  for (const std::string& sql : reads) same(db, sql, true);
  for (std::int64_t i = 7; i <= 20000; i += 13) write("DELETE FROM t WHERE id = " + std::to_string(i));
  for (std::int64_t i = 1; i <= 400; ++i)
    write("INSERT INTO t VALUES(" + std::to_string(20000 + i) + ", " + std::to_string((i * 17) % 4001) + ", 'n')");
  const auto [tombstoned, pending] = changed_leaves(db.ours, root_of(db.ours, "t_b"));
  EXPECT_GT(tombstoned + pending, 0u);
  for (const std::string& sql : reads) same(db, sql, true);
  write(k + "INSERT INTO t(b, c) SELECT t.b + 1, 'again' FROM k JOIN t ON t.b = k.i WHERE k.i < 2000");
  same(db, "SELECT count(*), sum(b), sum(id) FROM t");
  same(db, "SELECT id, b, c FROM t WHERE c = 'again'");
}

// A join by rowid finds a later rowid in one of the leaves its probes
// descended to while the statement's rows gather. Keys rising, falling and
// jumping between leaves, past the last rowid, below the first and inside
// the gap between the rowids of two leaves; NULL, text and real keys;
// LEFT JOIN, EXISTS and NOT EXISTS, an outer side of several batches and a
// LIMIT; then over leaves with deleted and pending rows, and an INSERT that
// reads the join while it writes the table the join seeks.
TEST(JoinDeletesDifferential, RowidProbesThroughKeptLeavesAgreeWithTheWalk) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, c TEXT)", "CREATE TABLE o(id INTEGER PRIMARY KEY, k)"});
  auto write = [&](const std::string& sql) { same(db, sql); };
  write("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 12000) "
        "INSERT INTO t SELECT CASE WHEN i < 6000 THEN i ELSE i * 3 END, 'c' || (i % 11) FROM s");
  write("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 8000) "
        "INSERT INTO o SELECT i, CASE i % 17 WHEN 0 THEN NULL WHEN 1 THEN CAST(i AS TEXT) WHEN 2 THEN i + 0.0 "
        "WHEN 3 THEN i + 0.5 WHEN 4 THEN 'x' || i ELSE (i * 7919) % 40000 - 100 END FROM s");
  const std::vector<std::string> reads = {
      "SELECT o.id, t.id, t.c FROM o JOIN t ON t.id = o.k",
      "SELECT o.id, t.c FROM o LEFT JOIN t ON t.id = o.k",
      "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.id = o.k)",
      "SELECT o.id FROM o WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = o.k)",
      "SELECT o.id, t.c FROM o JOIN t ON t.id = o.id * 3",
      "SELECT o.id, t.c FROM o JOIN t ON t.id = 40000 - o.id * 5",
      "SELECT o.id, t.c FROM o LEFT JOIN t ON t.id = o.id % 300 * 100",
      "SELECT count(*), sum(t.id) FROM o JOIN t ON t.id = o.k",
      "SELECT o.id, t.id FROM o JOIN t ON t.id = o.k LIMIT 2500",
  };
  for (const std::string& sql : reads) same(db, sql, true);
  for (std::int64_t i = 5; i <= 36000; i += 29) write("DELETE FROM t WHERE id = " + std::to_string(i));
  for (std::int64_t i = 1; i <= 300; ++i)
    write("INSERT INTO t VALUES(" + std::to_string(6000 + i * 37) + ", 'n" + std::to_string(i) + "')");
  const auto [tombstoned, pending] = changed_leaves(db.ours, root_of(db.ours, "t"));
  EXPECT_GT(tombstoned + pending, 0u);
  for (const std::string& sql : reads) same(db, sql, true);
  write("INSERT INTO t(c) SELECT 'again' || t.id FROM o JOIN t ON t.id = o.k WHERE o.id < 3000");
  same(db, "SELECT count(*), sum(id) FROM t");
  for (const std::string& sql : reads) same(db, sql, true);
}

}  // namespace
}  // namespace qv::exec
