// Edge cases of the B-tree writer on files in memory: where payloads start
// to spill, descents at the ends of a tree, partition refusals, how full
// appends and bulk builds leave the leaves, replacements under a collation,
// entries deleted from interior pages, page 1 cleared, root numbers that skip
// a map page, and the refusals of relocation and vacuum.

#include <gtest/gtest.h>

#include "base/varint.h"
#include "sqlite-btree/balance.h"
#include "sqlite-btree/build_index.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/key_order.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/page_edit.h"
#include "sqlite-btree/testing/test_support.h"
#include "sqlite-btree/trees.h"
#include "sqlite-btree/vacuum.h"
#include "value/record.h"
#include "vfs/memory.h"

namespace qv::sqlite {
namespace {

using btree::PageKind;
using test::error_text;

ByteVec record_of(std::vector<Value> values) { return *record::encode_record(values, TextEncoding::Utf8, 4); }

// Each test gets its own memory file with a write transaction already open, and the writer calls
// below run inside it; nothing here commits it. The vfs member stands before pager because members
// are built in that order and the pager is made from it.
struct Db {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  std::unique_ptr<Pager> pager;
  explicit Db(std::uint32_t page_size = 4096, VacuumMode vacuum = VacuumMode::None)
      : pager(test::new_pager(vfs, "t.db", page_size, vacuum)) {
    EXPECT_TRUE(pager->begin_write());
  }
};

// The fill of every leaf of a tree, left to right.
std::vector<std::uint64_t> leaf_fills(Pager& pager, std::uint32_t page) {
  // Recurses down to the leaves: a leaf yields one number, its capacity less its free bytes, and
  // an interior page yields the lists of its children joined in order.
  auto cells = pages::read_page_cells(pager, page);
  if (cells->kind.leaf()) {
    auto layout = pages::load_layout(pager, page);
    auto pin = pager.get_page(page);
    return {pages::capacity(*pager.usable_size(), page, cells->kind) - *edit::free_bytes(pin->bytes(), *layout)};
  }
  std::vector<std::uint64_t> out;
  for (const CellEntry& e : cells->cells) {
    for (const auto f : leaf_fills(pager, e.child)) out.push_back(f);
  }
  // The right child holds the keys above every cell, so it must come last to keep the list in
  // left-to-right order.
  for (const auto f : leaf_fills(pager, cells->right_child)) out.push_back(f);
  return out;
}

TEST(BTreeWriter, PayloadsSpillWhereTheFormatSays) {
  Db db;
  // A table leaf keeps 4061 bytes of payload on a 4096-byte page and spills 4062.
  const auto whole = pages::build_cell(*db.pager, PageKind::LeafTable, 1, ByteVec(4061, 7));
  const auto spilled = pages::build_cell(*db.pager, PageKind::LeafTable, 1, ByteVec(4062, 7));
  ASSERT_TRUE(whole && spilled);
  EXPECT_EQ(whole->size(), 2u + 1 + 4061);
  // 489 + (4062 - 489) mod 4092 = 4062 is above the largest local size: 489 stay.
  EXPECT_EQ(spilled->size(), 2u + 1 + 489 + 4);
  // An index leaf spills anything above 1002 bytes.
  EXPECT_EQ(pages::build_cell(*db.pager, PageKind::LeafIndex, std::nullopt, ByteVec(1002, 1))->size(), 2u + 1002);
  // The formula lands one byte over the limit of 1002, so the local part drops to the minimum of
  // 489 instead of being cut to 1002.
  const ByteVec big(1003 + 4092, 1);  // K = 489 + (5095 - 489) mod 4092 = 1003
  EXPECT_EQ(pages::build_cell(*db.pager, PageKind::LeafIndex, std::nullopt, big)->size(), 2u + 489 + 4);
  // Here the formula's result is kept, which leaves 4692 - 600 = 4092 bytes to spill, exactly one
  // full overflow page.
  const ByteVec fits(4092 + 600, 1);  // K = 489 + 111 = 600, at most the largest local size
  EXPECT_EQ(pages::build_cell(*db.pager, PageKind::LeafIndex, std::nullopt, fits)->size(), 2u + 600 + 4);
}

TEST(BTreeWriter, DescentsAndPartitionRefusals) {
  Db db;
  const std::uint32_t t = *mutate::create_table(*db.pager);
  const TreeTarget target{{}, t, false};
  auto empty = pages::rowid_descent(*db.pager, target, 5);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->found);
  EXPECT_EQ(empty->path.steps.size(), 1u);
  EXPECT_EQ(empty->path.steps[0].index, 0u);
  // The rows are small, but 2000 of them overflow a single 4096-byte leaf, so the next descent
  // passes an interior page.
  for (std::int64_t r = 1; r <= 2000; ++r) ASSERT_TRUE(mutate::append_row(*db.pager, t, r, record_of({Value::integer(r)})));
  auto beyond = pages::rowid_descent(*db.pager, target, 5000);
  ASSERT_TRUE(beyond);
  EXPECT_GT(beyond->path.steps.size(), 1u);
  const auto leaf = pages::read_page_cells(*db.pager, beyond->path.steps.back().page);
  // A rowid above all stored ones points one past the last cell, which is where an append would
  // go.
  EXPECT_EQ(beyond->path.steps.back().index, leaf->cells.size());
  EXPECT_EQ(error_text(pages::key_descent(*db.pager, TreeTarget{{}, t, true}, record_of({Value::integer(1)}))),
            "an index write reached a table page");
  // The cell is weighed with its two-byte slot in the pointer array, 5000 + 2 = 5002, against the
  // 4096 - 8 = 4088 bytes that a leaf's page header leaves.
  const std::vector<CellEntry> huge = {CellEntry{1, ByteVec(5000, 0), 0}};
  EXPECT_EQ(error_text(pages::plan_partition(huge, PageKind::LeafTable, 4088, false, true)),
            "a cell of 5002 bytes cannot fit a page holding 4088");
  const auto none = pages::plan_partition({}, PageKind::LeafTable, 4088, false, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::vector<pages::PartitionRange>{{0, 0}}));
  EXPECT_EQ(error_text(pages::settle_page(*db.pager, target, TreePath{}, 0, PageCells{})),
            "a path with no page at that depth");
}

TEST(BTreeWriter, AppendsAndBulkBuildsPackLeavesFromTheLeft) {
  Db db(1024);
  const std::uint32_t t = *mutate::create_table(*db.pager);
  for (std::int64_t r = 1; r <= 3000; ++r) {
    ASSERT_TRUE(mutate::append_row(*db.pager, t, r, record_of({Value::integer(r % 97), Value::integer(r)})));
  }
  const std::uint32_t cap = pages::capacity(1024, 2, PageKind::LeafTable);
  auto fills = leaf_fills(*db.pager, t);
  ASSERT_GT(fills.size(), 10u);
  // A row takes at most 11 bytes: two for its slot, one for the payload length, two for the rowid,
  // three for the record header and three for the values. A leaf with 20 or more bytes free was
  // therefore left too early. The last leaf is skipped because it holds whatever remains.
  for (std::size_t i = 0; i + 1 < fills.size(); ++i) EXPECT_GT(fills[i] + 20, cap) << "leaf " << i;
  const std::uint32_t index = *mutate::create_index(*db.pager);
  // The 3000 rows share 97 keys, so each key has 30 or 31 rows and the rowid has to settle their
  // order.
  QV_ASSERT_OK(mutate::build_index(*db.pager, t, index, {{0}, KeyInfo::binary(1), std::nullopt, {}, std::nullopt}));
  fills = leaf_fills(*db.pager, index);
  ASSERT_GT(fills.size(), 10u);
  for (std::size_t i = 0; i + 1 < fills.size(); ++i) EXPECT_GT(fills[i] + 20, cap) << "index leaf " << i;
  // Entries equal in the column follow rowid order.
  auto cursor = BTreeCursor::index(index, KeyInfo{});
  std::int64_t previous_key = -1, previous_rowid = 0, n = 0;
  // An error ends this loop just as the end of the tree does, so the count after it is what shows
  // that the whole index was read.
  for (auto at = cursor.first(*db.pager); at && *at; at = cursor.next(*db.pager)) {
    const auto values = *cursor.record_values(*db.pager, Limits::defaults());
    const std::int64_t k = values[0].as_integer(), rowid = values[1].as_integer();
    EXPECT_TRUE(k > previous_key || (k == previous_key && rowid > previous_rowid));
    previous_key = k;
    previous_rowid = rowid;
    ++n;
  }
  EXPECT_EQ(n, 3000);
}

TEST(BTreeWriter, ReplacementsUnderACollationAndInteriorDeletes) {
  Db db(512);
  const std::uint32_t index = *mutate::create_index(*db.pager);
  const KeyInfo nocase{{KeyColumn{Collation::NoCase, 0}}};
  const auto entry = [](std::string_view s, std::int64_t r) { return record_of({Value::borrowed_text(s), Value::integer(r)}); };
  // The result tells whether an equal entry was replaced: abc and ABC with the same number are one
  // key under NOCASE.
  EXPECT_FALSE(*mutate::insert_entry(*db.pager, index, nocase, entry("abc", 1)));
  EXPECT_TRUE(*mutate::insert_entry(*db.pager, index, nocase, entry("ABC", 1)));
  auto cursor = BTreeCursor::index(index, nocase);
  ASSERT_TRUE(*cursor.first(*db.pager));
  EXPECT_EQ(*cursor.payload(*db.pager, Limits::defaults()), entry("ABC", 1));
  EXPECT_FALSE(*cursor.next(*db.pager));
  cursor.reset();
  // Enough entries for interior pages, then every entry held on an interior page deleted.
  for (std::int64_t r = 2; r <= 600; ++r) {
    // Text lengths repeat every 40 steps, so 2 and 42 both give kk and only the number tells them
    // apart. With the entry from above this makes 600.
    ASSERT_TRUE(mutate::insert_entry(*db.pager, index, nocase, entry(std::string(r % 40, 'k'), r)));
  }
  ASSERT_TRUE(pages::read_page_cells(*db.pager, index)->kind.interior());
  std::size_t removed = 0;
  for (int round = 0; round < 20; ++round) {
    const auto top = pages::read_page_cells(*db.pager, index);
    if (top->kind.leaf() || top->cells.empty()) break;
    // The first divider of the root is an entry on an interior page.
    const ByteVec& body = top->cells.front().body;
    // The body starts with the payload length as a varint and the record follows. A record here
    // has at most 44 bytes, so none spills on a 512-byte page and the body holds the whole of it.
    const auto size = *varint::decode(body);
    const ByteVec record(body.begin() + static_cast<std::ptrdiff_t>(size.length),
                         body.begin() + static_cast<std::ptrdiff_t>(size.length + size.value));
    auto gone = mutate::delete_entry(*db.pager, index, nocase, record);
    ASSERT_TRUE(gone && *gone) << error_text(gone);
    ++removed;
  }
  // The loop stops early once the root is a leaf or has no divider, so this makes sure that enough
  // interior deletions were tried.
  EXPECT_GT(removed, 5u);
  std::size_t n = 0;
  ByteVec previous;
  auto scan = BTreeCursor::index(index, nocase);
  for (auto at = scan.first(*db.pager); at && *at; at = scan.next(*db.pager)) {
    const ByteVec now = *scan.payload(*db.pager, Limits::defaults());
    if (!previous.empty()) {
      const auto o = key_order::compare_records(*RecordRef::parse(previous, TextEncoding::Utf8),
                                                *RecordRef::parse(now, TextEncoding::Utf8), nocase);
      // Strictly less, so a duplicate fails here as well as a wrong order.
      EXPECT_TRUE(*o < 0);
    }
    previous = now;
    ++n;
  }
  EXPECT_EQ(n, 600 - removed);
}

TEST(BTreeWriter, TreesOnPageOneAndAroundMapPages) {
  Db db;
  for (std::int64_t r = 1; r <= 200; ++r) {
    ASSERT_TRUE(mutate::insert_row(*db.pager, 1, r, record_of({Value::borrowed_text(std::string(r % 50, 's'))})));
  }
  EXPECT_TRUE(pages::read_page_cells(*db.pager, 1)->kind.interior());
  QV_ASSERT_OK(mutate::clear_tree(*db.pager, 1));
  const auto page1 = pages::load_layout(*db.pager, 1);
  EXPECT_EQ(page1->kind, PageKind::LeafTable);
  EXPECT_EQ(page1->header_offset, 100u);
  EXPECT_EQ(page1->cell_count, 0u);
  // Clearing keeps page 1 as the root, and every other page of the file has gone to the freelist.
  EXPECT_EQ(db.pager->header().freelist_count, db.pager->page_count() - 1);
  EXPECT_FALSE(*mutate::delete_row(*db.pager, 1, 3));

  Db av(4096, VacuumMode::Incremental);
  DatabaseHeader h = av.pager->header();
  // A 4096-byte map page holds 819 entries of five bytes, so page 2 maps pages 3 to 821 and the
  // next map page is 822. With largest_root set to 821, page 822 is the next candidate for a root
  // and has to be skipped.
  ASSERT_TRUE(av.pager->set_page_count(821));
  h.largest_root = 821;
  QV_ASSERT_OK(av.pager->set_header(h));
  auto root = mutate::create_table(*av.pager);
  ASSERT_TRUE(root) << error_text(root);
  EXPECT_EQ(*root, 823u);  // 822 holds the pointer map
  EXPECT_EQ(av.pager->header().largest_root, 823u);
  EXPECT_EQ(*mutate::tree_kind(*av.pager, 823), mutate::TreeKind::Table);
  EXPECT_EQ(error_text(vacuum::relocate_page(*av.pager, 2, 9)), "neither of the first two pages can be relocated");
  EXPECT_EQ(*vacuum::incremental_vacuum(*av.pager, 0), 0u);
  // This database has free pages from the clearing above, so the zero is due to its vacuum mode
  // and not to a lack of pages.
  EXPECT_EQ(*vacuum::incremental_vacuum(*db.pager, 5), 0u);  // no pointer map
}

}  // namespace
}  // namespace qv::sqlite
