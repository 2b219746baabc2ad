/*
 * Edits a single 1024-byte B-tree page in memory and checks where the bytes end up. Cells are
 * allocated from the end of the page downwards, two-byte cell pointers grow upwards after the
 * 8-byte header, and removed cells leave free blocks or fragment bytes behind. The Page fixture
 * parses the layout again before an edit, since the edit before it made the old layout stale. The
 * fixed cases follow offsets and sizes by hand, and the last test compares thousands of random
 * edits with a plain list of cells.
 */
#include "sqlite-btree/page_edit.h"

#include <gtest/gtest.h>

#include <random>

#include "sqlite-btree/testing/test_support.h"

namespace qv::sqlite::edit {
namespace {

using btree::BTreePage;
using btree::PageKind;
using btree::PageLayout;
using test::error_text;

constexpr std::uint32_t kUsable = 1024;

ByteVec cell_of(std::size_t size, std::uint8_t fill) {
  // An index leaf cell: a one-byte payload length, then the payload.
  ByteVec c(size, fill);
  // A 13-byte cell gets the length 12. From 129 bytes on, the length takes two bytes: a 198-byte
  // cell holds a payload of 196, written as 0x81 0x44. The size must be at least 1, because size -
  // 1 is unsigned and would wrap.
  if (size - 1 < 128) {
    c[0] = static_cast<std::uint8_t>(size - 1);
  } else {
    c[0] = static_cast<std::uint8_t>(0x80 | ((size - 2) >> 7));
    c[1] = static_cast<std::uint8_t>((size - 2) & 0x7f);
  }
  return c;
}

struct Page {
  ByteVec bytes = ByteVec(kUsable, 0);
  Page() { EXPECT_TRUE(initialize_btree_page(bytes, 0, PageKind::LeafIndex, kUsable)); }
  PageLayout layout() const {
    auto l = PageLayout::parse(bytes, 2, kUsable);
    EXPECT_TRUE(l) << error_text(l);
    return *l;
  }
  // False means that the cell found no room, which is a normal outcome; an error fails the test
  // instead. The index is a position in the pointer array and says nothing about where the cell's
  // bytes go.
  bool insert(std::uint32_t index, const ByteVec& cell) {
    auto r = insert_cell(bytes, layout(), index, cell);
    EXPECT_TRUE(r) << error_text(r);
    return *r;
  }
  void remove(std::uint32_t index) { EXPECT_TRUE(remove_cell(bytes, layout(), index)); }
  // Each pair holds the offset of a free block and its size.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks() const {
    const PageLayout l = layout();
    return *BTreePage(bytes, l).free_blocks();
  }
  void check() const {
    const PageLayout l = layout();
    EXPECT_TRUE(BTreePage(bytes, l).check_layout()) << error_text(BTreePage(bytes, l).check_layout());
  }
};

// The arguments after the usable size are the child page, the rowid, the payload and the first
// overflow page. Which of them must be present depends on the page kind and on whether the payload
// fits.
TEST(PageEdit, EncodeCellChecks) {
  const ByteVec payload(10, 1);
  EXPECT_EQ(error_text(encode_cell(PageKind::LeafTable, kUsable, 3, 1, payload, 0)), "a leaf cell with a child pointer");
  EXPECT_EQ(error_text(encode_cell(PageKind::InteriorIndex, kUsable, 0, {}, payload, 0)), "an interior cell with no child");
  EXPECT_EQ(error_text(encode_cell(PageKind::InteriorTable, kUsable, 3, {}, payload, 0)),
            "a table interior cell with no rowid");
  EXPECT_EQ(error_text(encode_cell(PageKind::LeafIndex, kUsable, 0, 5, payload, 0)), "an index cell with a rowid");
  EXPECT_EQ(error_text(encode_cell(PageKind::LeafTable, kUsable, 0, {}, payload, 0)), "a table leaf cell with no rowid");
  // A table leaf keeps at most 1024 - 35 = 989 payload bytes on the page, so 2000 cannot do
  // without an overflow page.
  EXPECT_EQ(error_text(encode_cell(PageKind::LeafTable, kUsable, 0, 1, ByteVec(2000, 1), 0)),
            "a cell that overflows with no chain");
  EXPECT_EQ(error_text(encode_cell(PageKind::LeafTable, kUsable, 0, 1, payload, 9)), "a cell that fits with an overflow chain");
  const ByteVec leaf = *encode_cell(PageKind::LeafTable, kUsable, 0, 300, payload, 0);
  // The payload length 10 comes first, then the rowid as a varint: 300 = 2 * 128 + 44 gives 0x82
  // 0x2c.
  EXPECT_EQ(leaf, (ByteVec{10, 0x82, 0x2c, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const ByteVec interior = *encode_cell(PageKind::InteriorTable, kUsable, 7, -1, {}, 0);
  // Four bytes of child pointer, then the rowid -1, whose 64 set bits need the longest varint of
  // nine bytes.
  EXPECT_EQ(interior.size(), 4u + 9);
}

TEST(PageEdit, FreeBlockPlacement) {
  Page p;
  ASSERT_TRUE(p.insert(0, cell_of(40, 1)));
  ASSERT_TRUE(p.insert(1, cell_of(20, 2)));
  // This cell keeps the second one away from the content start, where a removal would raise the
  // start and leave no block.
  ASSERT_TRUE(p.insert(2, cell_of(40, 3)));
  p.remove(1);  // a 20-byte free block between the two 40-byte cells
  ASSERT_EQ(p.blocks().size(), 1u);
  const auto [at, size] = p.blocks()[0];
  EXPECT_EQ(size, 20u);
  // A 13-byte cell leaves 7 bytes and goes to the top of the block.
  ASSERT_TRUE(p.insert(1, cell_of(13, 4)));
  EXPECT_EQ(p.blocks()[0], (std::pair<std::uint32_t, std::uint32_t>{at, 7}));
  // The block stays at 964 and shrinks from 20 bytes to 7, so the cell starts at 971 and ends
  // where the block used to end.
  EXPECT_EQ(p.layout().cell_offsets[1], at + 7);
  p.check();
}

// A remainder under four bytes is too small for a free block's own header, so it is added to the
// fragment count in header byte 7, which may reach 60. Here 57 + 3 = 60 is still allowed, while 58
// + 3 = 61 is not and the block is passed over.
TEST(PageEdit, FragmentLimit) {
  for (std::uint8_t fragments : {57, 58}) {
    Page p;
    ASSERT_TRUE(p.insert(0, cell_of(40, 1)));
    ASSERT_TRUE(p.insert(1, cell_of(20, 2)));
    ASSERT_TRUE(p.insert(2, cell_of(40, 3)));
    p.remove(1);
    // Set by hand to get near the limit at once. The page has no such fragments, so its bytes no
    // longer add up and this test does not call check().
    p.bytes[7] = fragments;
    const auto [at, size] = p.blocks()[0];
    ASSERT_TRUE(p.insert(1, cell_of(17, 4)));  // 3 bytes left over
    if (fragments == 57) {
      EXPECT_TRUE(p.blocks().empty());
      EXPECT_EQ(p.bytes[7], 60);
      EXPECT_EQ(p.layout().cell_offsets[1], at);
    } else {
      EXPECT_EQ(p.blocks().size(), 1u);  // left alone: the cell went into the gap
      EXPECT_EQ(p.bytes[7], 58);
      EXPECT_LT(p.layout().cell_offsets[1], at);
    }
  }
}

TEST(PageEdit, NoRoomForThePointer) {
  Page p;
  // 8 cells of 100 bytes and one of 198 fill the 1016 bytes below the header.
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(p.insert(i, cell_of(100, 1)));
  ASSERT_TRUE(p.insert(8, cell_of(198, 2)));
  p.remove(0);
  p.remove(0);  // one 200-byte block; the gap is the 4 bytes of two pointers
  // The 150-byte cell leaves 50 bytes of the block and the 46-byte cell leaves 4, the smallest
  // size a block can have. Their two pointers use up the gap.
  ASSERT_TRUE(p.insert(0, cell_of(150, 3)));
  ASSERT_TRUE(p.insert(0, cell_of(46, 4)));
  const PageLayout l = p.layout();
  ASSERT_EQ(l.content_start, l.pointer_array_end());
  ASSERT_EQ(p.blocks().size(), 1u);
  EXPECT_EQ(p.blocks()[0].second, 4u);
  // The four-byte block would hold the next cell, but its pointer has nowhere to go. The insert
  // must find that out before it writes, so the whole page is compared.
  const ByteVec before = p.bytes;
  EXPECT_FALSE(p.insert(0, cell_of(4, 7)));
  EXPECT_EQ(p.bytes, before);
  p.check();
}

TEST(PageEdit, RemovalMergesAndMovesTheContentStart) {
  Page p;
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(p.insert(i, cell_of(30, static_cast<std::uint8_t>(i))));
  const std::uint32_t start = p.layout().content_start;
  // Cell 4 was inserted last and lies at the content start.
  p.remove(4);
  EXPECT_EQ(p.layout().content_start, start + 30);
  EXPECT_TRUE(p.blocks().empty());
  // Cells 0 and 2 freed, then 1 between them: one block spans all three.
  p.remove(2);
  p.remove(0);
  ASSERT_EQ(p.blocks().size(), 2u);
  // The three cells started at 994, 964 and 934. The one at 964 touches a block on either side,
  // and the merged block runs from 934 to 1024.
  p.remove(0);  // the former cell 1
  ASSERT_EQ(p.blocks().size(), 1u);
  EXPECT_EQ(p.blocks()[0].second, 90u);
  p.check();
  // The remaining cell starts at 904 and the pointer array ends at 10, so the gap gives 894 bytes
  // and the block 90, together 984.
  EXPECT_EQ(*free_bytes(p.bytes, p.layout()), kUsable - 8 - 2 - 30);
}

TEST(PageEdit, RemovalJoinsBlocksAcrossFragmentBytes) {
  // SQLite reads two free blocks closer than four bytes as a damaged page,
  // so the fragment bytes between them join the freed span. Cells lie from
  // the end of the page down: cell 0 highest.
  for (const bool block_above : {true, false}) {
    Page p;
    ASSERT_TRUE(p.insert(0, cell_of(40, 1)));
    ASSERT_TRUE(p.insert(1, cell_of(20, 2)));
    ASSERT_TRUE(p.insert(2, cell_of(40, 3)));
    // The lowest cell stays in place in both cases, so the cells freed above it become blocks and
    // do not move the content start.
    ASSERT_TRUE(p.insert(3, cell_of(40, 4)));
    if (block_above) {
      p.remove(1);
      ASSERT_TRUE(p.insert(1, cell_of(17, 5)));  // 3 bytes above it become fragments
      p.remove(0);                               // a block just above the fragments
      ASSERT_EQ(p.bytes[7], 3);
      p.remove(0);                               // the 17-byte cell
    } else {
      p.remove(2);
      ASSERT_TRUE(p.insert(2, cell_of(37, 5)));  // 3 bytes above it become fragments
      p.remove(2);                               // a block just below the fragments
      ASSERT_EQ(p.bytes[7], 3);
      p.remove(1);                               // the cell above the fragments
    }
    // With the block above, 17 + 3 + 40 bytes join; with the block below, 37 + 3 + 20. The three
    // fragment bytes now belong to the block, so the count must fall back to zero.
    ASSERT_EQ(p.blocks().size(), 1u) << block_above;
    EXPECT_EQ(p.blocks()[0].second, 60u) << block_above;
    EXPECT_EQ(p.bytes[7], 0) << block_above;
    p.check();
  }
}

TEST(PageEdit, RewriteAndDefragment) {
  ByteVec bytes(kUsable, 0);
  EXPECT_EQ(error_text(rewrite_page(bytes, 0, PageKind::InteriorIndex, kUsable, {}, 0)),
            "an interior page with no right-most child");
  EXPECT_EQ(error_text(rewrite_page(bytes, 0, PageKind::LeafIndex, kUsable, {}, 4)), "a leaf page with a right-most child");
  ASSERT_TRUE(rewrite_page(bytes, 0, PageKind::LeafIndex, kUsable, {}, 0));
  EXPECT_EQ(PageLayout::parse(bytes, 2, kUsable)->content_start, kUsable);
  // Each cell also needs a two-byte pointer: 40 * (30 + 2) = 1280, against 1024 - 8 = 1016.
  const std::vector<ByteVec> too_many(40, cell_of(30, 1));
  EXPECT_EQ(error_text(rewrite_page(bytes, 0, PageKind::LeafIndex, kUsable, too_many, 0)),
            "40 cells need 1280 bytes in 1016 available");

  Page p;
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(p.insert(i, cell_of(20 + i, static_cast<std::uint8_t>(i))));
  p.remove(3);
  // Indexes moved down after the first removal, so this takes the cell inserted as number 6.
  p.remove(5);
  // Raised by hand to show that defragment resets the count and does not carry it over.
  p.bytes[7] = 5;
  const PageLayout before = p.layout();
  // The cells are copied out, because defragment moves them within the same buffer.
  std::vector<ByteVec> cells;
  for (std::uint32_t i = 0; i < before.cell_count; ++i) {
    const auto c = *BTreePage(p.bytes, before).cell(i);
    cells.emplace_back(p.bytes.begin() + c.offset, p.bytes.begin() + c.offset + c.size);
  }
  ASSERT_TRUE(defragment(p.bytes, before));
  const PageLayout after = p.layout();
  EXPECT_TRUE(p.blocks().empty());
  EXPECT_EQ(after.fragmented_bytes, 0);
  for (std::uint32_t i = 0; i < after.cell_count; ++i) {
    const auto c = *BTreePage(p.bytes, after).cell(i);
    EXPECT_EQ(ByteVec(p.bytes.begin() + c.offset, p.bytes.begin() + c.offset + c.size), cells[i]);
  }
  p.check();
}

// Random inserts and removals against a list model; every page stays accounted for.
TEST(PageEdit, RandomEditsKeepTheLayoutSound) {
  // The seed differs from run to run and is printed, so a failing sequence can be repeated by
  // setting it here.
  const std::uint64_t seed = std::random_device{}();
  std::cout << "page edit seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  Page p;
  std::vector<ByteVec> model;
  for (int step = 0; step < 3000; ++step) {
    // About two steps in three insert, so the page tends to fill up and the path with no room is
    // reached. An empty model forces an insert, which also keeps the removal from taking a
    // remainder by zero.
    if (model.empty() || rng() % 3 != 0) {
      const ByteVec c = cell_of(2 + rng() % 60, static_cast<std::uint8_t>(rng()));
      const auto index = static_cast<std::uint32_t>(rng() % (model.size() + 1));
      auto r = insert_cell(p.bytes, p.layout(), index, c);
      ASSERT_TRUE(r) << error_text(r);
      // The free space may just be scattered. Defragment gathers it into one gap, so a second
      // false means that the page is full, and the model then stays as it was.
      if (!*r) {
        ASSERT_TRUE(defragment(p.bytes, p.layout()));
        r = insert_cell(p.bytes, p.layout(), index, c);
        ASSERT_TRUE(r);
      }
      if (*r) model.insert(model.begin() + index, c);
    } else {
      const auto index = static_cast<std::uint32_t>(rng() % model.size());
      ASSERT_TRUE(remove_cell(p.bytes, p.layout(), index));
      model.erase(model.begin() + index);
    }
    const PageLayout l = p.layout();
    ASSERT_EQ(l.cell_count, model.size());
    ASSERT_TRUE(BTreePage(p.bytes, l).check_layout()) << "step " << step;
    // A byte lost between blocks, fragments and gap would break this sum even if the layout still
    // parsed.
    ASSERT_EQ(*used_bytes(p.bytes, l) + *free_bytes(p.bytes, l), kUsable);
  }
  const PageLayout l = p.layout();
  // The loop above checks structure and counts; the contents and order of the cells are compared
  // once, here.
  for (std::uint32_t i = 0; i < l.cell_count; ++i) {
    const auto c = *BTreePage(p.bytes, l).cell(i);
    EXPECT_EQ(ByteVec(p.bytes.begin() + c.offset, p.bytes.begin() + c.offset + c.size), model[i]);
  }
}

}  // namespace
}  // namespace qv::sqlite::edit
