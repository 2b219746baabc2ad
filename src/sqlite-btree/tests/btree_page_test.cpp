/*
 * Builds B-tree page images in memory with the page editor, then checks what the parser and cell
 * decoder make of them, both intact and with chosen bytes overwritten. A page is first parsed into
 * a layout, and a BTreePage then reads cells, children and free blocks from the same bytes through
 * that layout. Neither is refreshed by a later change to the bytes, so a test that edits a page
 * parses it again. Parsing checks the header, cell pointers, cells and free block chain, while
 * check_layout adds up the content area. No pager or file is involved.
 */
#include "sqlite-btree/btree_page.h"

#include <gtest/gtest.h>

#include "base/varint.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/testing/test_support.h"

namespace qv::sqlite::btree {
namespace {

using test::error_text;

// The page images carry no reserved bytes, so this is both the page size and the usable size. The
// offsets and split sizes expected below are worked out from it.
constexpr std::uint32_t kUsable = 4096;

// A page of the kind with the given cells, written by the page editor.
ByteVec page_with(PageKind kind, const std::vector<ByteVec>& cells, std::uint32_t page = 2,
                  std::uint32_t right = 0) {
  // Page 1 gets its header at byte 100 and other pages at byte 0. An interior page given no
  // right-most child gets page 9, so a zero child can't be made through this helper; a leaf passes
  // 0.
  ByteVec bytes(kUsable, 0);
  EXPECT_TRUE(edit::rewrite_page(bytes, header_offset_of(page), kind, kUsable, cells,
                                 kind.interior() ? (right ? right : 9) : 0));
  return bytes;
}

ByteVec leaf_cell(std::int64_t rowid, std::size_t payload_size) {
  ByteVec payload(payload_size, 0x5a);
  // The payload is handed over whole, and the split decides only whether the cell must name an
  // overflow page. Page 77 is just a number to find again when decoding: no such page exists in
  // these tests.
  const PayloadSplit split = *payload_split(payload_size, kUsable, PageKind::LeafTable);
  return *edit::encode_cell(PageKind::LeafTable, kUsable, 0, rowid, payload, split.spills ? 77 : 0);
}

// With U = 4096, a table leaf keeps up to U - 35 = 4061 bytes and an index page up to (U - 12) *
// 64 / 255 - 23 = 1002. The minimum is (U - 12) * 32 / 255 - 23 = 489. A spilling payload P keeps
// 489 + (P - 489) % 4092 bytes if that is within the maximum, else 489.
TEST(BTreePage, PayloadSplitFollowsTheFormulas) {
  EXPECT_EQ(PayloadWindow::make(kUsable, PageKind::LeafTable)->max_local, 4061u);
  EXPECT_EQ(PayloadWindow::make(kUsable, PageKind::LeafIndex)->max_local, 1002u);
  EXPECT_EQ(PayloadWindow::make(kUsable, PageKind::InteriorIndex)->min_local, 489u);
  const auto local = [](std::uint64_t p, PageKind k) { return payload_split(p, kUsable, k)->local_size; };
  EXPECT_EQ(local(4061, PageKind::LeafTable), 4061u);
  EXPECT_FALSE(payload_split(4061, kUsable, PageKind::LeafTable)->spills);
  // One byte over the maximum: 489 + 3573 = 4062 is still too large, so the local part drops to
  // the minimum.
  EXPECT_EQ(local(4062, PageKind::LeafTable), 489u);
  // 489 + 4511 % 4092 = 489 + 419 = 908. This fills the last overflow page completely.
  EXPECT_EQ(local(5000, PageKind::LeafTable), 908u);
  EXPECT_EQ(local(1002, PageKind::LeafIndex), 1002u);
  EXPECT_EQ(local(1003, PageKind::LeafIndex), 489u);
  EXPECT_EQ(error_text(PayloadWindow::make(479, PageKind::LeafTable)), "a usable page size of 479 is too small");
}

TEST(BTreePage, ParsesPagesAndDecodesCells) {
  // The rowids 1, 5, -3 are out of order on purpose of the checks below: neither parse nor
  // check_layout compares keys, so both accept the page.
  const ByteVec bytes = page_with(PageKind::LeafTable, {leaf_cell(1, 10), leaf_cell(5, 5000), leaf_cell(-3, 2)});
  auto layout = PageLayout::parse(bytes, 2, kUsable);
  ASSERT_TRUE(layout) << error_text(layout);
  EXPECT_EQ(layout->cell_count, 3u);
  EXPECT_EQ(layout->header_offset, 0u);
  const BTreePage page(bytes, *layout);
  auto big = page.cell(1);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->rowid, 5);
  EXPECT_EQ(big->payload_size, 5000u);
  EXPECT_EQ(big->local_size, 908u);
  EXPECT_TRUE(big->spills);
  EXPECT_EQ(big->overflow_page, 77u);
  EXPECT_EQ(*page.cell_rowid(2), -3);
  EXPECT_TRUE(page.check_layout());
  EXPECT_EQ(error_text(page.cell(3)), "cell 3 does not exist on this page");
  EXPECT_EQ(error_text(page.cell_child(0)), "a child pointer was asked for on a leaf page");
  EXPECT_EQ(error_text(page.child_at(3)), "a right-most child was asked for on a leaf page");

  // Page 1 keeps its header behind the 100 database-header bytes.
  const ByteVec first = page_with(PageKind::LeafTable, {leaf_cell(1, 3)}, 1);
  EXPECT_EQ(PageLayout::parse(first, 1, kUsable)->header_offset, 100u);
  // Read as page 2, the header is looked for at byte 0, where none was written.
  EXPECT_FALSE(PageLayout::parse(first, 2, kUsable));

  ByteVec interior(kUsable, 0);
  std::vector<ByteVec> cells;
  for (std::uint32_t c : {3u, 4u, 5u}) {
    cells.push_back(*edit::encode_cell(PageKind::InteriorTable, kUsable, c, std::int64_t{c * 10}, {}, 0));
  }
  ASSERT_TRUE(edit::rewrite_page(interior, 0, PageKind::InteriorTable, kUsable, cells, 6));
  const PageLayout il = *PageLayout::parse(interior, 2, kUsable);
  const BTreePage ip(interior, il);
  EXPECT_EQ(*ip.child_at(0), 3u);
  // An index equal to the cell count stands for the right-most child, which is kept in the page
  // header. The next index, 4, is the first one refused.
  EXPECT_EQ(*ip.child_at(3), 6u);
  EXPECT_EQ(*ip.cell_rowid(1), 40);
  EXPECT_EQ(error_text(ip.child_at(4)), "cell 4 does not exist on this page");
}

TEST(BTreePage, HeaderChecks) {
  struct Case {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  // Each case overwrites a few header bytes of a sound two-cell leaf. Offset 1 holds the first
  // free block, 3 the cell count, 5 the content start, 7 the fragment count and 8 the first cell
  // pointer. For example, 0x07fd is 2045 cells, and 8 + 2 * 2045 = 4098 passes 4096. A content
  // start of 0 reads as 65536, and 9 lies below 12, the end of the pointer array.
  const std::vector<Case> cases = {
      {0, {0x00}, "0x00 is not a B-tree page type"},
      {0, {0x0e}, "0x0e is not a B-tree page type"},
      {3, {0x07, 0xfd}, "2045 cell pointers do not fit in 4096 usable bytes"},
      {5, {0x00, 0x00}, "a content area starting at 65536 in 4096 usable bytes"},
      {5, {0x00, 0x09}, "the cell content area overlaps the cell pointer array"},
      {7, {61}, "61 fragmented bytes exceeds the 60 the format allows"},
      {8, {0x10, 0x00}, "cell 0 points at offset 4096, outside 12..4096"},
      {1, {0x00, 0x02}, "a freeblock at 2 outside the page"},
  };
  const ByteVec base = page_with(PageKind::LeafTable, {leaf_cell(1, 10), leaf_cell(2, 10)});
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one damaged field from hiding the next.
    ByteVec bytes = base;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
    EXPECT_EQ(error_text(PageLayout::parse(bytes, 2, kUsable)), c.message);
  }
  EXPECT_EQ(error_text(PageLayout::parse(ByteSpan(base).first(4000), 2, kUsable)),
            "a usable size of 4096 inside a 4000-byte page");
  // A pointer equal to the end of the pointer array passes.
  ByteVec edge = base;
  // The header takes 8 bytes and the two pointers 4, so 12 is the lowest offset a cell may have
  // here.
  bytes::store_be(&edge[8], 2, 12);
  EXPECT_TRUE(PageLayout::parse_edited(edge, 2, kUsable));
  // 60 fragmented bytes pass.
  ByteVec sixty = base;
  sixty[7] = 60;
  EXPECT_TRUE(PageLayout::parse(sixty, 2, kUsable));
  // An interior page needs a right-most child.
  ByteVec interior = page_with(PageKind::InteriorTable, {});
  bytes::store_be(&interior[8], 4, 0);
  EXPECT_EQ(error_text(PageLayout::parse(interior, 2, kUsable)), "an interior page whose right-most child is page zero");
}

TEST(BTreePage, EmptyLeafAndContentStart) {
  ByteVec bytes(65536, 0);
  ASSERT_TRUE(edit::initialize_btree_page(bytes, 0, PageKind::LeafIndex, 65536));
  // 65536 does not fit in two bytes, so the content start is stored as 0 and read back as 65536.
  EXPECT_EQ(bytes[5], 0);
  EXPECT_EQ(bytes[6], 0);
  auto big = PageLayout::parse(bytes, 2, 65536);
  ASSERT_TRUE(big) << error_text(big);
  EXPECT_EQ(big->content_start, 65536u);
  ByteVec small(kUsable, 0);
  ASSERT_TRUE(edit::initialize_btree_page(small, 0, PageKind::LeafTable, kUsable));
  const PageLayout l = *PageLayout::parse(small, 2, kUsable);
  EXPECT_TRUE(BTreePage(small, l).check_layout());
}

TEST(BTreePage, FreeBlocksAndAccounting) {
  ByteVec bytes = page_with(PageKind::LeafTable, {leaf_cell(1, 20), leaf_cell(2, 20), leaf_cell(3, 20)});
  PageLayout l = *PageLayout::parse(bytes, 2, kUsable);
  // Removing the middle cell leaves a hole between two live cells, which has to be recorded as a
  // free block.
  ASSERT_TRUE(edit::remove_cell(bytes, l, 1));
  l = *PageLayout::parse(bytes, 2, kUsable);
  auto blocks = BTreePage(bytes, l).free_blocks();
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_TRUE(BTreePage(bytes, l).check_layout());

  // A 4-byte free block passes; 3 bytes fail; one ending at the usable size passes.
  const std::uint32_t at = (*blocks)[0].first;
  // A free block begins with two bytes for the next block and two for its own size, so at + 2 is
  // the size field.
  ByteVec three = bytes;
  bytes::store_be(&three[at + 2], 2, 3);
  EXPECT_EQ(error_text(PageLayout::parse(three, 2, kUsable)), "a freeblock of 3 bytes, below the four the format requires");
  ByteVec past = bytes;
  bytes::store_be(&past[at + 2], 2, kUsable - at + 1);
  EXPECT_EQ(error_text(PageLayout::parse(past, 2, kUsable)),
            "a freeblock ending at " + std::to_string(kUsable + 1) + " in 4096 usable bytes");
  // Touching blocks pass; a chain that goes back fails.
  ByteVec chain(kUsable, 0);
  ASSERT_TRUE(edit::initialize_btree_page(chain, 0, PageKind::LeafTable, kUsable));
  // Two 4-byte blocks at 1000 and 1004 touch. Both are still listed separately, so reading does
  // not merge them.
  bytes::store_be(&chain[1], 2, 1000);
  bytes::store_be(&chain[1000], 2, 1004);
  bytes::store_be(&chain[1002], 2, 4);
  bytes::store_be(&chain[1004], 2, 0);
  bytes::store_be(&chain[1006], 2, 4);
  const PageLayout cl = *PageLayout::parse(chain, 2, kUsable);
  EXPECT_EQ(BTreePage(chain, cl).free_blocks()->size(), 2u);
  bytes::store_be(&chain[1004], 2, 1000);
  EXPECT_EQ(error_text(PageLayout::parse(chain, 2, kUsable)),
            "a freeblock chain that does not increase, which cannot be coalesced");

  // Bytes nobody accounts for.
  ByteVec lost = page_with(PageKind::LeafTable, {leaf_cell(1, 20)});
  const PageLayout ll = *PageLayout::parse(lost, 2, kUsable);
  // The cell takes 1 + 1 + 20 = 22 bytes. Moving the content start down by 8 makes the area 30
  // bytes, with 8 in no cell, free block or fragment. Parsing accepts this; only check_layout adds
  // up the sizes.
  bytes::store_be(&lost[5], 2, ll.content_start - 8);
  const PageLayout shifted = *PageLayout::parse(lost, 2, kUsable);
  EXPECT_EQ(error_text(BTreePage(lost, shifted).check_layout()),
            "the content area holds " + std::to_string(kUsable - shifted.content_start) + " bytes but " +
                std::to_string(kUsable - ll.content_start) + " are accounted for");
}

TEST(BTreePage, ShortCellsAreChargedFourBytes) {
  ByteVec bytes(kUsable, 0);
  const ByteVec tiny = {0x00, 0x01};  // a table leaf cell: empty payload, rowid 1
  ASSERT_TRUE(edit::rewrite_page(bytes, 0, PageKind::LeafTable, kUsable, std::vector<ByteVec>{tiny}, 0));
  const PageLayout l = *PageLayout::parse(bytes, 2, kUsable);
  // The cell has 2 bytes but occupies 4, since its space must be able to hold a free block's
  // 4-byte header once the cell is removed.
  EXPECT_EQ(l.content_start, kUsable - 4);
  EXPECT_EQ(BTreePage(bytes, l).cell(0)->footprint(), 4u);
  EXPECT_TRUE(BTreePage(bytes, l).check_layout());
  EXPECT_EQ(*edit::used_bytes(bytes, l), 8u + 2 + 4);
}

TEST(BTreePage, CellDecodingFaults) {
  ByteVec bytes = page_with(PageKind::LeafTable, {leaf_cell(1, 5000)});
  const PageLayout l = *PageLayout::parse(bytes, 2, kUsable);
  ByteVec zero = bytes;
  const std::uint32_t cell = l.cell_offsets[0];
  // The length 5000 takes a 2-byte varint and the rowid 1 byte. After the 908 local bytes comes
  // the 4-byte overflow page number.
  const std::size_t overflow_at = cell + 2 + 1 + 908;
  bytes::store_be(&zero[overflow_at], 4, 0);
  EXPECT_EQ(error_text(PageLayout::parse(zero, 2, kUsable)), "an overflow chain that starts at page zero");
  ByteVec truncated(kUsable, 0);
  ASSERT_TRUE(edit::initialize_btree_page(truncated, 0, PageKind::LeafTable, kUsable));
  // One cell is placed on the very last byte of the page, with the content start set to match so
  // that the header checks pass. 0x81 says another length byte follows, past the end. 0x05 is a
  // complete length, so the fault moves on to the rowid.
  truncated[4] = 1;
  bytes::store_be(&truncated[8], 2, kUsable - 1);
  bytes::store_be(&truncated[5], 2, kUsable - 1);
  truncated[kUsable - 1] = 0x81;
  EXPECT_EQ(error_text(PageLayout::parse(truncated, 2, kUsable)), "a truncated payload length varint");
  truncated[kUsable - 1] = 0x05;
  EXPECT_EQ(error_text(PageLayout::parse(truncated, 2, kUsable)), "a truncated rowid varint");
}

}  // namespace
}  // namespace qv::sqlite::btree
