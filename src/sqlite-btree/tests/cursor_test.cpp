// The B-tree cursor over trees built page by page.

#include "sqlite-btree/cursor.h"

#include <gtest/gtest.h>

#include <numeric>

#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/testing/test_support.h"
#include "value/record.h"

namespace qv::sqlite {
namespace {

using btree::PageKind;
using test::error_text;

constexpr std::uint32_t kPage = 1024;

ByteVec record_of(std::vector<Value> values) { return *record::encode_record(values, TextEncoding::Utf8, 4); }

// Lays trees out page by page with the edit functions instead of the tree writer, so the test
// alone fixes the shape of each tree. Pages are added at the end of the file, inside the write
// transaction opened here.
struct Tree {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  std::unique_ptr<Pager> pager = test::new_pager(vfs, "c.db", kPage);
  Tree() { EXPECT_TRUE(pager->begin_write()); }

  std::uint32_t grow() {
    EXPECT_TRUE(pager->set_page_count(pager->page_count() + 1));
    return pager->page_count();
  }
  // Replaces the whole content of the page. A failed ASSERT leaves only this helper and not the
  // calling test, which then goes on. Leaves keep the default of 0 for right, as they have no
  // child.
  void write(std::uint32_t page, PageKind kind, const std::vector<ByteVec>& cells, std::uint32_t right = 0) {
    auto r = pager->edit_page(page, [&](MutByteSpan b) {
      return edit::rewrite_page(b, btree::header_offset_of(page), kind, kPage, cells, right);
    });
    ASSERT_TRUE(r) << error_text(r);
  }
  ByteVec table_leaf_cell(std::int64_t rowid) {
    // The stored value is ten times the rowid, so a test can tell the record from the key: row 29
    // holds 290.
    const ByteVec payload = record_of({Value::integer(rowid * 10)});
    return *edit::encode_cell(PageKind::LeafTable, kPage, 0, rowid, payload, 0);
  }
  // A table of rowids 1..n in leaves of `per_leaf` rows under one interior root.
  std::uint32_t table(std::int64_t n, std::int64_t per_leaf) {
    const std::uint32_t root = grow();
    std::vector<ByteVec> routes;
    std::uint32_t last = 0;
    // With n = 50 and per_leaf = 7 the leaves start at 1, 8 and so on up to 50, which gives eight
    // leaves, the last with a single row.
    for (std::int64_t first = 1; first <= n; first += per_leaf) {
      std::vector<ByteVec> cells;
      for (std::int64_t r = first; r < first + per_leaf && r <= n; ++r) cells.push_back(table_leaf_cell(r));
      const std::uint32_t leaf = grow();
      write(leaf, PageKind::LeafTable, cells);
      // A divider is added only once a further leaf exists, and it carries the largest rowid of
      // the leaf before it: with seven rows a leaf, the second leaf adds a divider of 7 for the
      // first. The last leaf gets none and becomes the root's right child.
      if (last) routes.push_back(*edit::encode_cell(PageKind::InteriorTable, kPage, last, first - 1, {}, 0));
      last = leaf;
    }
    write(root, PageKind::InteriorTable, routes, last);
    return root;
  }
  ByteVec key(std::int64_t k) { return record_of({Value::integer(k)}); }
};

std::vector<std::int64_t> walk(Pager& pager, BTreeCursor& c, bool forward) {
  std::vector<std::int64_t> out;
  auto at = forward ? c.first(pager) : c.last(pager);
  EXPECT_TRUE(at) << error_text(at);
  // An error in mid-walk also ends the loop; the list is then too short and fails the caller's
  // comparison.
  while (at && *at) {
    if (c.is_index()) {
      out.push_back(c.record_values(pager, Limits::defaults())->at(0).as_integer());
    } else {
      out.push_back(*c.rowid());
    }
    at = forward ? c.next(pager) : c.previous(pager);
  }
  return out;
}

TEST(BTreeCursor, WalksAndSeeksATable) {
  Tree t;
  const std::uint32_t root = t.table(50, 7);
  auto c = BTreeCursor::table(root);
  std::vector<std::int64_t> all(50);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(walk(*t.pager, c, true), all);
  std::reverse(all.begin(), all.end());
  EXPECT_EQ(walk(*t.pager, c, false), all);
  // Running off the front leaves the same state as running off the back.
  EXPECT_EQ(c.state(), CursorState::AtEnd);

  // Row 29 is the first of the fifth leaf, just above the divider 28, so the descent must not stop
  // one leaf too early.
  EXPECT_TRUE(*c.seek_rowid(*t.pager, 29, false));
  EXPECT_EQ(*c.rowid(), 29);
  EXPECT_EQ(c.record_values(*t.pager, Limits::defaults())->at(0).as_integer(), 290);
  // Above every row: at the end, or on the last row with `before`.
  EXPECT_FALSE(*c.seek_rowid(*t.pager, 99, false));
  EXPECT_EQ(c.state(), CursorState::AtEnd);
  EXPECT_FALSE(*c.seek_rowid(*t.pager, 99, true));
  EXPECT_EQ(*c.rowid(), 50);
  // Nothing lies below -5, so with the flag set there is no row to stand on; without it the cursor
  // takes the first row above.
  EXPECT_FALSE(*c.seek_rowid(*t.pager, -5, true));
  EXPECT_EQ(c.state(), CursorState::AtEnd);
  EXPECT_FALSE(*c.seek_rowid(*t.pager, -5, false));
  EXPECT_EQ(*c.rowid(), 1);
  // The root is a table page, so this refusal comes from the kind the cursor was made with and not
  // from the page.
  EXPECT_EQ(error_text(BTreeCursor::index(root, KeyInfo::binary(1)).seek_rowid(*t.pager, 1, false)),
            "a rowid seek on an index B-tree");
  EXPECT_EQ(error_text(c.seek_index(*t.pager, {}, 0, false)), "an index seek on a table B-tree");
}

TEST(BTreeCursor, SeeksBetweenRowsAndOnEmptyTrees) {
  Tree t;
  const std::uint32_t leaf = t.grow();
  t.write(leaf, PageKind::LeafTable, {t.table_leaf_cell(10), t.table_leaf_cell(20)});
  auto c = BTreeCursor::table(leaf);
  // No row is 15, so the result is false both times and the flag picks the neighbour to stand on:
  // 20 above or 10 below.
  EXPECT_FALSE(*c.seek_rowid(*t.pager, 15, false));
  EXPECT_EQ(*c.rowid(), 20);
  EXPECT_FALSE(*c.seek_rowid(*t.pager, 15, true));
  EXPECT_EQ(*c.rowid(), 10);
  auto fresh = BTreeCursor::table(leaf);
  // Stepping an unpositioned cursor is no error and does not start a walk, whereas reading from it
  // is refused.
  EXPECT_FALSE(*fresh.next(*t.pager));
  EXPECT_EQ(fresh.state(), CursorState::Unpositioned);
  EXPECT_EQ(error_text(fresh.rowid()), "an unpositioned cursor was read");
  const std::uint32_t empty = t.grow();
  t.write(empty, PageKind::LeafTable, {});
  auto e = BTreeCursor::table(empty);
  EXPECT_FALSE(*e.first(*t.pager));
  EXPECT_EQ(e.state(), CursorState::AtEnd);
  EXPECT_FALSE(*e.last(*t.pager));
}

TEST(BTreeCursor, IndexInteriorCellsAreEntries) {
  Tree t;
  const std::uint32_t root = t.grow();
  const std::uint32_t left = t.grow();
  const std::uint32_t right = t.grow();
  const auto leaf_cells = [&](std::vector<std::int64_t> keys) {
    std::vector<ByteVec> cells;
    for (const std::int64_t k : keys) cells.push_back(*edit::encode_cell(PageKind::LeafIndex, kPage, 0, {}, t.key(k), 0));
    return cells;
  };
  t.write(left, PageKind::LeafIndex, leaf_cells({1, 2, 3}));
  t.write(right, PageKind::LeafIndex, leaf_cells({7, 8}));
  // Key 5 is stored only in the root, between the left leaf's 3 and the right leaf's 7, so a walk
  // has to stop at the root on its way from one leaf to the other.
  t.write(root, PageKind::InteriorIndex, {*edit::encode_cell(PageKind::InteriorIndex, kPage, left, {}, t.key(5), 0)},
          right);
  auto c = BTreeCursor::index(root, KeyInfo::binary(1));
  EXPECT_EQ(walk(*t.pager, c, true), (std::vector<std::int64_t>{1, 2, 3, 5, 7, 8}));
  EXPECT_EQ(walk(*t.pager, c, false), (std::vector<std::int64_t>{8, 7, 5, 3, 2, 1}));
  const Value five = Value::integer(5);
  EXPECT_TRUE(*c.seek_index(*t.pager, std::span(&five, 1), 1, false));
  EXPECT_EQ(c.record_values(*t.pager, Limits::defaults())->at(0).as_integer(), 5);
  EXPECT_EQ(c.path().size(), 1u);  // standing on the root's cell
  // The search for 4 goes into the left leaf and ends past its last key, 3. The next entry above
  // is the root's 5, so the cursor has to climb; with the flag set it stays in the leaf on 3.
  const Value four = Value::integer(4);
  EXPECT_FALSE(*c.seek_index(*t.pager, std::span(&four, 1), 1, false));
  EXPECT_EQ(c.record_values(*t.pager, Limits::defaults())->at(0).as_integer(), 5);
  EXPECT_FALSE(*c.seek_index(*t.pager, std::span(&four, 1), 1, true));
  EXPECT_EQ(c.record_values(*t.pager, Limits::defaults())->at(0).as_integer(), 3);
  // The search for 6 ends in front of 7, the first key of the right leaf, so the entry before it
  // is again the one in the root.
  const Value six = Value::integer(6);
  EXPECT_FALSE(*c.seek_index(*t.pager, std::span(&six, 1), 1, true));
  EXPECT_EQ(c.record_values(*t.pager, Limits::defaults())->at(0).as_integer(), 5);
  EXPECT_EQ(error_text(c.seek_rowid(*t.pager, 1, false)), "a rowid seek on an index B-tree");
  auto as_table = BTreeCursor::table(root);
  EXPECT_EQ(error_text(as_table.seek_rowid(*t.pager, 1, false)), "a table cursor reached an index page");
}

TEST(BTreeCursor, DepthIsBounded) {
  Tree t;
  const std::uint32_t leaf = t.grow();
  t.write(leaf, PageKind::LeafTable, {t.table_leaf_cell(1)});
  std::uint32_t child = leaf;
  std::uint32_t root = 0;
  std::uint32_t below_root = 0;
  // Each interior page has no cells, just a right child, so one page adds one level. below_root
  // lags a step behind: after 65 rounds root tops 65 interior pages and below_root 64, both over
  // the same leaf.
  for (int level = 0; level < 65; ++level) {
    below_root = root;
    root = t.grow();
    t.write(root, PageKind::InteriorTable, {}, child);
    child = root;
  }
  auto c = BTreeCursor::table(root);
  EXPECT_EQ(error_text(c.first(*t.pager)), "a B-tree path deeper than any legal tree");
  // 64 levels are legal.
  auto shallower = BTreeCursor::table(below_root);
  EXPECT_TRUE(*shallower.first(*t.pager));
}

TEST(BTreeCursor, EditsShowInVersionsAndPositionsRestore) {
  Tree t;
  const std::uint32_t root = t.table(30, 5);
  auto c = BTreeCursor::table(root);
  ASSERT_TRUE(*c.seek_rowid(*t.pager, 17, false));
  EXPECT_TRUE(c.path_is_current(*t.pager));
  EXPECT_FALSE(c.needs_restore(*t.pager));
  const SavedPosition saved = *c.save_position(*t.pager, Limits::defaults());
  const std::uint32_t leaf = c.path().back().page;
  // The edit changes no bytes, yet it is enough to make the path stale: what counts is that the
  // page was edited, not whether its content differs.
  ASSERT_TRUE(t.pager->edit_page(leaf, [](MutByteSpan) -> Result<void> { return {}; }));
  EXPECT_FALSE(c.path_is_current(*t.pager));
  EXPECT_TRUE(c.needs_restore(*t.pager));
  EXPECT_TRUE(*c.restore(*t.pager, saved, Limits::defaults()));
  EXPECT_EQ(*c.rowid(), 17);
  EXPECT_FALSE(c.needs_restore(*t.pager));
  // An empty saved position finds no row and takes the cursor off row 17, where it stood.
  EXPECT_FALSE(*c.restore(*t.pager, SavedPosition{}, Limits::defaults()));
  EXPECT_EQ(c.state(), CursorState::Unpositioned);
}

}  // namespace
}  // namespace qv::sqlite
