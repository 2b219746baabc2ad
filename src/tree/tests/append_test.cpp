// Rows put at the end of a tree and keys put as new: rising integer keys
// fill their leaves about as a bulk build does, the largest-key hint the
// puts keep answers the tree's largest live key and never lets a present
// key in twice, and new keys put anywhere keep the tree's rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/mutate.h"
#include "tree/stages.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"
#include "wal/record.h"

namespace qv::tree {
namespace {

using testing::CheckedLog;
using testing::column_of;
using testing::TreeFixture;

// A table's row: a rising key, a small integer and a short text.
std::vector<ColumnSpec> table_layout() {
  return {column_of(PhysicalType::Int64), column_of(PhysicalType::Int64), column_of(PhysicalType::Text)};
}

OwnedRow table_row(std::int64_t id) {
  return {OwnedDatum::integer(id), OwnedDatum::integer(id % 1000), OwnedDatum::text("alpha" + std::to_string(id))};
}

void expect_rows(TreeFixture& fx, PagedTree& tree, const std::vector<OwnedRow>& want) {
  auto checked = tree.check(fx.db->pool());
  ASSERT_TRUE(checked) << checked.error().detail();
  auto rows = tree.rows(fx.db->pool());
  ASSERT_TRUE(rows) << rows.error().detail();
  ASSERT_EQ(rows->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*rows)[i], want[i]) << "row " << i;
}

TEST(Append, RisingKeysFillTheirLeavesAsABulkBuildDoes) {
  constexpr std::int64_t kRows = 20000;
  std::vector<OwnedRow> rows;
  for (std::int64_t id = 1; id <= kRows; ++id) rows.push_back(table_row(id));

  TreeFixture bulk_fx(8192);
  // Built pages go straight to the data file, which needs the write lock.
  ASSERT_TRUE(bulk_fx.db->begin_write());
  std::vector<Datum> flat;
  for (const OwnedRow& row : rows)
    for (const OwnedDatum& d : row) flat.push_back(d.view());
  auto bulk = PagedTree::bulk_build_rows(*bulk_fx.db, nullptr, 9, table_layout(), 1, FlatRows(flat, 3));
  ASSERT_TRUE(bulk) << bulk.error().detail();

  for (const bool logging : {false, true}) {
    SCOPED_TRACE(logging ? "logged" : "not logged");
    TreeFixture fx(8192);
    PagedTree tree = fx.empty_tree(table_layout(), 1);
    CheckedLog log;
    log.logging = logging;
    for (const OwnedRow& row : rows) {
      auto put = tree.put_absent(*fx.db, log, datum::borrow_row(row));
      ASSERT_TRUE(put) << put.error().detail();
      ASSERT_TRUE(*put);
    }
    expect_rows(fx, tree, rows);
    // A leaf is split only once its rows fill it: about as many leaves as
    // the bulk build's (a split on every full delta area left each leaf
    // under half full, twice as many).
    EXPECT_LE(tree.leaf_count() * 4, bulk->leaf_count() * 5)
        << tree.leaf_count() << " leaves against the bulk build's " << bulk->leaf_count();
  }
}

// A full last leaf under rising keys keeps its rows as packed in place (a
// compaction record, then a split record that moves no row) and the next
// key starts an empty leaf; keys put below the loaded ones and deletes
// anywhere then find the leaves as any others.
TEST(Append, AFullLastLeafKeepsItsRowsAndTheNextKeyStartsALeaf) {
  TreeFixture fx(8192);
  PagedTree tree = fx.empty_tree(table_layout(), 1);
  CheckedLog log;
  log.logging = true;
  std::map<std::int64_t, OwnedRow> model;
  for (std::int64_t id = 2; id <= 40000; id += 2) {
    const OwnedRow row = table_row(id);
    auto put = tree.put_absent(*fx.db, log, datum::borrow_row(row));
    ASSERT_TRUE(put && *put);
    model.emplace(id, row);
  }
  const std::uint8_t compact = wal::Record{wal::CompactLeaf{}}.kind();
  const std::uint8_t split = wal::Record{wal::SplitLeaf{}}.kind();
  std::size_t packed_splits = 0;
  for (std::size_t i = 1; i < log.kinds.size(); ++i) packed_splits += log.kinds[i - 1] == compact && log.kinds[i] == split;
  const std::uint64_t splits = tree.counters().splits;
  EXPECT_GE(packed_splits * 10, splits * 9) << packed_splits << " of " << splits << " splits moved no row";
  std::vector<OwnedRow> want;
  for (const auto& [id, row] : model) want.push_back(row);
  expect_rows(fx, tree, want);

  std::mt19937_64 rng(5);
  for (int op = 0; op < 6000; ++op) {
    const std::int64_t id = static_cast<std::int64_t>(rng() % 40001);
    if (op % 3 == 2) {
      const OwnedRow key{OwnedDatum::integer(id)};
      auto removed = tree.delete_key(*fx.db, log, datum::borrow_row(key));
      ASSERT_TRUE(removed) << removed.error().detail();
      EXPECT_EQ(removed->has_value(), model.erase(id) == 1) << id;
    } else {
      const OwnedRow row = table_row(id);
      auto put = tree.put_absent(*fx.db, log, datum::borrow_row(row));
      ASSERT_TRUE(put) << put.error().detail();
      EXPECT_EQ(*put, model.emplace(id, row).second) << id;
    }
  }
  want.clear();
  for (const auto& [id, row] : model) want.push_back(row);
  expect_rows(fx, tree, want);

  // A rising load taken back as a rollback does, newest row first: the
  // leaves it started empty out and merge away.
  for (std::int64_t id = 40001; id <= 60000; ++id) {
    const OwnedRow row = table_row(id);
    auto put = tree.put_absent(*fx.db, log, datum::borrow_row(row));
    ASSERT_TRUE(put && *put);
  }
  for (std::int64_t id = 60000; id > 40000; --id) {
    const OwnedRow key{OwnedDatum::integer(id)};
    auto removed = tree.delete_key(*fx.db, log, datum::borrow_row(key));
    ASSERT_TRUE(removed && removed->has_value()) << id;
  }
  expect_rows(fx, tree, want);
  auto pages = tree.pages_occupied(fx.db->pool());
  ASSERT_TRUE(pages) << pages.error().detail();
}

TEST(Append, TheLargestKeyHintFollowsPutsDeletesAndRepeats) {
  TreeFixture fx(8192);
  PagedTree tree = fx.empty_tree(table_layout(), 1);
  CheckedLog log;
  log.logging = true;
  pool::Pool& pool = fx.db->pool();
  std::vector<OwnedRow> want;
  for (std::int64_t id = 1; id <= 3000; ++id) {
    auto put = tree.put_absent(*fx.db, log, datum::borrow_row(table_row(id)));
    ASSERT_TRUE(put && *put);
    want.push_back(table_row(id));
    const std::optional<std::uint64_t> hint = tree.hinted_largest_key(pool);
    if (hint) { ASSERT_EQ(static_cast<std::int64_t>(*hint), id); }
  }
  ASSERT_EQ(tree.hinted_largest_key(pool), std::optional<std::uint64_t>(3000));
  // A present key, the largest or below it, is refused and changes nothing.
  for (const std::int64_t id : {3000, 2999, 1500, 1}) {
    auto again = tree.put_absent(*fx.db, log, datum::borrow_row(table_row(id)));
    ASSERT_TRUE(again) << again.error().detail();
    EXPECT_FALSE(*again) << id;
  }
  // The largest deleted: the hint no longer names it.
  const OwnedRow last{OwnedDatum::integer(3000)};
  ASSERT_TRUE(tree.delete_key(*fx.db, log, datum::borrow_row(last)));
  want.pop_back();
  const std::optional<std::uint64_t> after_delete = tree.hinted_largest_key(pool);
  EXPECT_TRUE(!after_delete || *after_delete < 3000);
  // The deleted key goes back in once, and keys past it go on.
  for (const std::int64_t id : {3000, 3001, 3002}) {
    auto put = tree.put_absent(*fx.db, log, datum::borrow_row(table_row(id)));
    ASSERT_TRUE(put && *put) << id;
    want.push_back(table_row(id));
  }
  auto repeat = tree.put_absent(*fx.db, log, datum::borrow_row(table_row(3002)));
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
  // A key put below the largest leaves the hint at the largest.
  const OwnedRow low{OwnedDatum::integer(-5), OwnedDatum::integer(0), OwnedDatum::text("low")};
  ASSERT_TRUE(tree.put_absent(*fx.db, log, datum::borrow_row(low)));
  want.insert(want.begin(), low);
  const std::optional<std::uint64_t> hint = tree.hinted_largest_key(pool);
  EXPECT_TRUE(!hint || *hint == 3002);
  expect_rows(fx, tree, want);
}

TEST(Append, ALastLeafMergedAwayIsNotTakenForTheLastAgain) {
  TreeFixture fx(8192);
  PagedTree tree = fx.empty_tree(table_layout(), 1);
  CheckedLog log;
  pool::Pool& pool = fx.db->pool();
  // Rising keys until a split has just made a new last leaf.
  std::int64_t id = 0;
  for (std::uint64_t leaves = tree.leaf_count(); id < 2000 || tree.leaf_count() == leaves;) {
    leaves = tree.leaf_count();
    ASSERT_TRUE(tree.put_absent(*fx.db, log, datum::borrow_row(table_row(++id))));
  }
  ASSERT_EQ(tree.hinted_largest_key(pool), std::optional<std::uint64_t>(id));
  // Rows deleted below the last leaf's until the leaf before it takes its
  // rows and frees it, leaving its bytes as they were.
  std::int64_t first_of_last = 0;
  ASSERT_TRUE(tree.visit_reverse(pool, std::nullopt, [&](const LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<Row> live, leaf.live());
    if (!live.empty()) first_of_last = live.front()[0].as_integer();
    return false;
  }));
  ASSERT_GT(first_of_last, 1);
  const std::uint64_t leaves = tree.leaf_count();
  for (std::int64_t gone = first_of_last - 1; gone > 0 && tree.leaf_count() == leaves; --gone) {
    const OwnedRow key{OwnedDatum::integer(gone)};
    ASSERT_TRUE(tree.delete_key(*fx.db, log, datum::borrow_row(key)));
  }
  ASSERT_LT(tree.leaf_count(), leaves);
  // A row put past it by a write that keeps no hint: the freed leaf's bytes
  // are as they were, but it no longer answers for the largest key.
  ASSERT_TRUE(tree.put(*fx.db, log, datum::borrow_row(table_row(id + 1))));
  const std::optional<std::uint64_t> hint = tree.hinted_largest_key(pool);
  EXPECT_TRUE(!hint || *hint == static_cast<std::uint64_t>(id + 1)) << *hint;
  auto again = tree.put_absent(*fx.db, log, datum::borrow_row(table_row(id + 1)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto checked = tree.check(pool);
  EXPECT_TRUE(checked) << checked.error().detail();
}

TEST(Append, NewKeysPutAnywhereKeepEveryRow) {
  // An index's entries: a value of few distinct keys and a rising row id.
  const std::vector<ColumnSpec> layout{column_of(PhysicalType::Int64), column_of(PhysicalType::Int64)};
  for (const std::uint32_t page : {8192u, 16384u}) {
    SCOPED_TRACE(page);
    TreeFixture fx(page);
    PagedTree tree = fx.empty_tree(layout, 2);
    CheckedLog log;
    log.logging = true;
    std::mt19937_64 rng(page);
    std::set<std::pair<std::int64_t, std::int64_t>> model;
    for (std::int64_t id = 1; id <= 30000; ++id) {
      const std::int64_t k = static_cast<std::int64_t>(rng() % 700);
      const OwnedRow entry{OwnedDatum::integer(k), OwnedDatum::integer(id)};
      auto put = tree.put_new_key(*fx.db, log, datum::borrow_row(entry));
      ASSERT_TRUE(put) << put.error().detail();
      model.emplace(k, id);
      // Some entries go again, as the rows they name are deleted.
      if (id % 7 == 0) {
        const std::int64_t gone = id - static_cast<std::int64_t>(rng() % 50);
        const auto it = std::ranges::find_if(model, [&](const auto& e) { return e.second == gone; });
        if (it != model.end()) {
          const OwnedRow key{OwnedDatum::integer(it->first), OwnedDatum::integer(it->second)};
          auto removed = tree.delete_key(*fx.db, log, datum::borrow_row(key));
          ASSERT_TRUE(removed && *removed);
          model.erase(it);
        }
      }
    }
    std::vector<OwnedRow> want;
    for (const auto& [k, id] : model) want.push_back({OwnedDatum::integer(k), OwnedDatum::integer(id)});
    expect_rows(fx, tree, want);
    EXPECT_EQ(tree.row_count(), model.size());
  }
}

// A new key's place in its leaf is sought after the delta row the last put
// placed there when the key sorts above that row, from scratch otherwise:
// keys cycling through a column with a rising row id (each just after the
// last in its leaf), the same falling (each below it), a descending first
// column, and runs turning back and forth all keep every row in order.
TEST(Append, NewKeysAfterTheLastPutKeepTheirOrder) {
  struct Case {
    const char* name;
    bool descending;
    std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t)> entry;
  };
  const std::vector<Case> cases{
      {"cycling up", false, [](std::int64_t i) { return std::pair{i % 97, i}; }},
      {"cycling down", false, [](std::int64_t i) { return std::pair{-(i % 97), -i}; }},
      {"descending column", true, [](std::int64_t i) { return std::pair{i % 53, i}; }},
      {"back and forth", false, [](std::int64_t i) { return std::pair{(i / 40) % 2 == 0 ? i % 40 : 40 - i % 40, i}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ColumnSpec> layout{column_of(PhysicalType::Int64), column_of(PhysicalType::Int64)};
    layout[0].descending = c.descending ? 1 : 0;
    TreeFixture fx(8192);
    PagedTree tree = fx.empty_tree(layout, 2);
    CheckedLog log;
    log.logging = true;
    std::set<std::pair<std::int64_t, std::int64_t>> model;
    for (std::int64_t i = 1; i <= 12000; ++i) {
      const auto [k, id] = c.entry(i);
      const OwnedRow entry{OwnedDatum::integer(k), OwnedDatum::integer(id)};
      auto put = tree.put_new_key(*fx.db, log, datum::borrow_row(entry));
      ASSERT_TRUE(put) << put.error().detail();
      model.emplace(c.descending ? -k : k, id);
    }
    std::vector<OwnedRow> want;
    for (const auto& [k, id] : model)
      want.push_back({OwnedDatum::integer(c.descending ? -k : k), OwnedDatum::integer(id)});
    expect_rows(fx, tree, want);
  }
}

// A new key's write takes the room its look measured, and the look's parse
// of the page, only while the leaf is as the look saw it: a measurement made
// before another row went in, or for a payload of another length, is
// measured again, and the row lands whole either way.
TEST(Append, AWriteTakesTheMeasuredRoomOnlyForTheLeafAndPayloadMeasured) {
  auto payload_of = [](const OwnedRow& row) {
    ByteVec out;
    for (const OwnedDatum& d : row) d.view().encode_tagged(out);
    return out;
  };
  struct Case {
    const char* name;
    bool row_put_after_measuring;
    std::int64_t measured_for;  // the row whose payload the room was measured for
  };
  const std::vector<Case> cases{
      {"the leaf as measured", false, 11},
      {"a row went in since", true, 11},
      {"a payload of another length", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFixture fx(8192);
    PagedTree tree = fx.empty_tree(table_layout(), 1);
    CheckedLog log;
    std::vector<OwnedRow> want;
    for (std::int64_t id = 1; id <= 10; ++id) {
      want.push_back(table_row(id));
      auto put = tree.put_absent(*fx.db, log, datum::borrow_row(want.back()));
      ASSERT_TRUE(put && *put) << (put ? "refused" : put.error().detail());
    }
    const std::uint64_t leaf = tree.root();
    const ByteVec measured_payload = payload_of(table_row(c.measured_for));
    MeasuredRoom measured;
    {
      auto guard = fx.db->pool().fetch(leaf);
      ASSERT_TRUE(guard) << guard.error().detail();
      auto parsed = LeafRef::parse(guard->bytes());
      ASSERT_TRUE(parsed) << parsed.error().detail();
      auto room = mutate::room_for_row_and_tombstone_in(*parsed, measured_payload.size());
      ASSERT_TRUE(room && *room);
      measured.payload_length = measured_payload.size();
      measured.new_start = (*room)->new_start;
      std::memcpy(measured.header.data(), guard->bytes().data(), measured.header.size());
      measured.view = *parsed;
    }
    if (c.row_put_after_measuring) {
      auto put = tree.put_absent(*fx.db, log, datum::borrow_row(table_row(20)));
      ASSERT_TRUE(put && *put) << (put ? "refused" : put.error().detail());
    }
    const OwnedRow row = table_row(11);
    const std::vector<Datum> key{row[0].view()};
    auto at = tree.locate(fx.db->pool(), leaf, key);
    ASSERT_TRUE(at) << at.error().detail();
    ASSERT_EQ(at->kind, Location::Kind::Absent);
    StageRecord record;
    auto written = tree.write_delta_row(*fx.db, log, leaf, *at, key, payload_of(row), false, record, measured);
    ASSERT_TRUE(written) << written.error().detail();
    tree.add_rows(1);
    want.push_back(row);
    if (c.row_put_after_measuring) {
      tree.add_rows(1);
      want.push_back(table_row(20));
    }
    expect_rows(fx, tree, want);
  }
}

}  // namespace
}  // namespace qv::tree
