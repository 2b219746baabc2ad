// Deleted rows whose values are stored out of line give those pages back
// while their leaf keeps enough live rows never to be merged away: a tree of
// small rows and large ones side by side, whose large rows are written and
// deleted round after round, stops growing, and every page of its file is
// either the tree's or free.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tree/testing/tree_fixture.h"

namespace qv::tree {
namespace {

using testing::CheckedLog;
using testing::TreeFixture;

std::vector<ColumnSpec> key_and_blob() {
  ColumnSpec key;
  key.type = PhysicalType::Int64;
  ColumnSpec value;
  value.type = PhysicalType::Blob;
  return {key, value};
}

// Every page below the page count that the free map counts allocated and
// that is neither a meta page, a free-map page nor a page of the tree.
std::vector<std::uint64_t> unowned_pages(pool::Database& db, PagedTree& tree) {
  std::set<std::uint64_t> owned{0, 1};
  auto occupied = tree.pages_occupied(db.pool());
  EXPECT_TRUE(occupied) << occupied.error().detail();
  if (occupied)
    for (const OccupiedPage& p : *occupied) owned.insert(p.page);
  for (const auto& chain : db.free_map_pages()) owned.insert(chain.first);
  std::vector<std::uint64_t> out;
  for (std::uint64_t page = 0; page < db.page_count(); ++page)
    if (db.page_is_allocated(page) && !owned.contains(page)) out.push_back(page);
  return out;
}

TEST(TombstonedValues, LargeValuesDeletedBesideLiveRowsGiveTheirPagesBack) {
  TreeFixture fx(8192);
  CheckedLog log;
  PagedTree tree = fx.empty_tree(key_and_blob(), 1);
  // Each round appends rows of new keys, even ones small and kept, odd ones
  // 3,000 bytes, then deletes its large rows: the leaves of a round keep
  // half their rows live, so none is merged away or written again.
  constexpr std::int64_t kRows = 600;
  constexpr int kRounds = 10;
  const ByteVec small(8, 1);
  std::vector<std::uint64_t> pages_after;
  for (int round = 0; round < kRounds; ++round) {
    const ByteVec large(3000, static_cast<std::uint8_t>(round));
    const std::int64_t first = round * kRows;
    for (std::int64_t k = first; k < first + kRows; ++k) {
      const std::vector<Datum> row{Datum::integer(k), Datum::blob(k % 2 == 0 ? small : large)};
      auto put = tree.put(*fx.db, log, row);
      ASSERT_TRUE(put) << put.error().detail();
    }
    for (std::int64_t k = first + 1; k < first + kRows; k += 2) {
      const std::vector<Datum> key{Datum::integer(k)};
      auto gone = tree.delete_key(*fx.db, log, key);
      ASSERT_TRUE(gone) << gone.error().detail();
      ASSERT_TRUE(gone->has_value()) << k;
    }
    auto checked = tree.check(fx.db->pool());
    ASSERT_TRUE(checked) << checked.error().detail();
    EXPECT_EQ(unowned_pages(*fx.db, tree), std::vector<std::uint64_t>{}) << "round " << round;
    pages_after.push_back(fx.db->page_count());
  }
  auto rows = tree.rows(fx.db->pool());
  ASSERT_TRUE(rows) << rows.error().detail();
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRounds * kRows / 2));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i], (OwnedRow{OwnedDatum::integer(static_cast<std::int64_t>(2 * i)), OwnedDatum::blob(small)}));
  }
  // A round writes about 150 pages of values; the values it frees take the
  // next round's. What stays is its leaves of small rows and the few
  // deleted values each leaf may keep (kTombstonedValuesKept).
  EXPECT_LE(pages_after.back(), pages_after[1] + 8 * (kRounds - 2)) << pages_after[1] << " pages after the second round";
}

}  // namespace
}  // namespace qv::tree
