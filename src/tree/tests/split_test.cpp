// The split log's payload, interior splits and root growth under long keys,
// the counting log, and where out-of-line values go.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/paged/extents.h"
#include "tree/split_log.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"
#include "tree/write/split.h"

namespace qv::tree {
namespace {

using testing::TreeFixture;

ByteVec bytes_of(std::initializer_list<int> v) {
  ByteVec out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(SplitLog, RowsPayloadRoundTripsAndRefusesDamage) {
  const std::vector<std::vector<Datum>> rows = {{Datum::integer(7), Datum::text("ab")}, {}, {Datum::null()}};
  const ByteVec payload = split_log::encode_rows(rows);
  auto back = split_log::decode_rows(payload);
  ASSERT_TRUE(back) << back.error().detail();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0], rows[0]);
  EXPECT_TRUE((*back)[1].empty());
  EXPECT_EQ((*back)[2], rows[2]);

  ByteVec trailing = payload;
  trailing.push_back(0);
  trailing.push_back(0);
  struct Case {
    ByteVec bytes;
    const char* detail;
  } cases[] = {
      {bytes_of({0, 0, 0}), "a logical split's rows end inside a length"},
      {bytes_of({1, 0, 0, 0, 9, 0, 0, 0, 0}), "a logical split's row runs past the record"},
      {trailing, "a logical split's rows end 2 bytes before the record does"},
  };
  for (const Case& c : cases) {
    auto r = split_log::decode_rows(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), PrimaryCode::Corrupt);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
  EXPECT_TRUE(split_log::decode_rows(bytes_of({0, 0, 0, 0}))->empty());
}

TEST(SplitLog, ParentImageInsertsOnceAndRefusesAStranger) {
  TreeFixture fx(8192);
  const std::uint64_t page = fx.db->allocate(1).value();
  auto builder = pool::InteriorBuilder::make(8192, 9, 1).value();
  const ByteVec key = bytes_of({5});
  const ByteSpan keys[] = {key};
  const std::uint64_t children[] = {10 * 2 + 1, 11 * 2 + 1};
  ASSERT_TRUE(fx.db->install(page, builder.build(keys, children).value()));
  const ByteVec sep = bytes_of({3});
  auto image = split_log::parent_image(fx.db->pool(), 8192, 9, page, 10, sep, 12);
  ASSERT_TRUE(image && image->has_value());
  ASSERT_TRUE(fx.db->install(page, **image));
  auto contents = split_log::read_interior(fx.db->pool(), page).value();
  EXPECT_EQ(contents.children, (std::vector<std::uint64_t>{10, 12, 11}));
  // Replayed a second time, the split finds its separator in place.
  auto again = split_log::parent_image(fx.db->pool(), 8192, 9, page, 10, sep, 12);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(split_log::read_interior(fx.db->pool(), page)->keys.size(), 2u);
  auto stranger = split_log::parent_image(fx.db->pool(), 8192, 9, page, 99, sep, 12);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->has_value());
}

TEST(CountingLog, NumbersByEightAndSaturates) {
  CountingLog log;
  wal::Record r;
  EXPECT_EQ(log.log(r).value(), 8u);
  EXPECT_EQ(log.log(r).value(), 16u);
  CountingLog top(UINT64_MAX - 3);
  EXPECT_EQ(top.log(r).value(), UINT64_MAX);
  EXPECT_EQ(top.log(r).value(), UINT64_MAX);
  EXPECT_FALSE(log.is_logging());
}

TEST(Extents, SizesChooseSharedPagesOrRunsAndReadBack) {
  TreeFixture fx(8192);
  CountingLog log;
  struct Case {
    std::size_t length;
    bool shared;
  } cases[] = {{0, true}, {8192 - 56, true}, {8192 - 55, false}, {3 * 8192, false}};
  for (const Case& c : cases) {
    const ByteVec value(c.length, static_cast<std::uint8_t>(c.length));
    auto ref = paged::write_extent(*fx.db, log, 9, value);
    ASSERT_TRUE(ref) << ref.error().detail();
    EXPECT_EQ(ref->slot.has_value(), c.shared) << c.length;
    auto back = paged::read_extent(fx.db->pool(), *ref);
    ASSERT_TRUE(back) << back.error().detail();
    EXPECT_EQ(*back, value);
    ASSERT_TRUE(paged::free_extent(*fx.db, log, *ref));
  }
  // A reference that claims fewer bytes than its run holds.
  auto ref = paged::write_extent(*fx.db, log, 9, ByteVec(9000, 1)).value();
  ref.length = 8000;
  auto shorter = paged::read_extent(fx.db->pool(), ref);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().detail(), "an extent holds more bytes than its reference says");
}

TEST(Extents, FreeingTheLastSlotForgetsTheCurrentSharedPage) {
  TreeFixture fx(8192);
  CountingLog log;
  auto a = paged::write_extent(*fx.db, log, 9, ByteVec(100, 1)).value();
  auto b = paged::write_extent(*fx.db, log, 9, ByteVec(100, 2)).value();
  EXPECT_EQ(a.page, b.page);
  EXPECT_EQ(fx.db->shared_extent_page(), a.page);
  ASSERT_TRUE(paged::free_extent(*fx.db, log, a));
  EXPECT_EQ(fx.db->shared_extent_page(), a.page);
  ASSERT_TRUE(paged::free_extent(*fx.db, log, b));
  EXPECT_FALSE(fx.db->shared_extent_page().has_value());
}

// Long keys fill interior pages after a few dozen leaves, so the tree grows
// interior levels: parents split, the root grows in place.
TEST(TreeGrowth, LongKeysSplitInteriorPagesAndKeepTheRoot) {
  TreeFixture fx(8192);
  ColumnSpec key;
  key.type = PhysicalType::Text;
  ColumnSpec value;
  value.type = PhysicalType::Int64;
  PagedTree tree = fx.empty_tree({key, value}, 1);
  const std::uint64_t root = tree.root();
  testing::CheckedLog log;
  const int n = 1200;
  for (int i = 0; i < n; ++i) {
    const int k = (i * 7919) % n;
    char head[16];
    std::snprintf(head, sizeof head, "%06d", k);
    const std::string text = std::string(head) + std::string(900, 'x');
    const Datum row[] = {Datum::text(text), Datum::integer(k)};
    auto r = tree.put(*fx.db, log, row);
    ASSERT_TRUE(r) << i << ": " << r.error().detail();
  }
  EXPECT_EQ(tree.root(), root);
  auto height = tree.height(fx.db->pool());
  ASSERT_TRUE(height);
  EXPECT_GE(*height, 2u);
  auto check = tree.check(fx.db->pool());
  ASSERT_TRUE(check) << check.error().detail();
  auto rows = tree.rows(fx.db->pool()).value();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(rows[i][1].view().as_integer(), i);
  // A fresh handle finds the same leaves by scanning.
  auto scanned = PagedTree::attach_scanned(fx.db->pool(), 9, root, {key, value}, 1);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->leaf_count(), tree.leaf_count());
  // The scan counts sorted rows from the leaf headers; delta rows are not among them.
  EXPECT_LE(scanned->row_count(), static_cast<std::uint64_t>(n));
}

// A handle attached without counting learns its counts on the first ask,
// after whatever was written through it meanwhile: the same counts a scan
// of the leaves gives then, kept current by later writes.
TEST(TreeGrowth, AnUncountedHandleCountsOnFirstAskAndKeepsCounting) {
  TreeFixture fx(8192);
  const std::vector<ColumnSpec> layout = {testing::column_of(PhysicalType::Int64),
                                          testing::column_of(PhysicalType::Text)};
  const std::string filler(600, 'v');
  testing::CheckedLog log;
  std::uint64_t root = 0;
  {
    PagedTree tree = fx.empty_tree(layout, 1);
    root = tree.root();
    for (int i = 0; i < 300; i += 2) {
      const Datum row[] = {Datum::integer(i), Datum::text(filler)};
      ASSERT_TRUE(tree.put(*fx.db, log, row));
    }
  }
  auto attached = PagedTree::attach_uncounted(fx.db->pool(), 9, root, layout, 1);
  ASSERT_TRUE(attached) << attached.error().detail();
  PagedTree& tree = *attached;
  EXPECT_FALSE(tree.counted());
  EXPECT_EQ(tree.leaf_count(), 0u);
  // Writes before the count: splits and deletes the count must not lose.
  for (int i = 1; i < 300; i += 2) {
    const Datum row[] = {Datum::integer(i), Datum::text(filler)};
    ASSERT_TRUE(tree.put(*fx.db, log, row));
  }
  for (int i = 0; i < 40; ++i) {
    const Datum key[] = {Datum::integer(i)};
    ASSERT_TRUE(tree.delete_key(*fx.db, log, key));
  }
  // An equality walk needs no count: the file's pages bound it.
  const Datum probe[] = {Datum::integer(150)};
  std::size_t found = 0;
  ASSERT_TRUE(tree.visit_equal(fx.db->pool(), probe, [&](const LeafRef&, std::uint32_t from, std::uint32_t to) {
    found += to - from;
    return Result<bool>(true);
  }));
  EXPECT_LE(found, 1u);
  auto check = tree.check(fx.db->pool());
  ASSERT_TRUE(check) << check.error().detail();
  ASSERT_TRUE(tree.count(fx.db->pool()));
  EXPECT_TRUE(tree.counted());
  auto scanned = PagedTree::attach_scanned(fx.db->pool(), 9, root, layout, 1);
  ASSERT_TRUE(scanned);
  EXPECT_GT(scanned->leaf_count(), 1u);
  EXPECT_EQ(tree.leaf_count(), scanned->leaf_count());
  EXPECT_EQ(tree.row_count(), scanned->row_count());
  // From here on the write path keeps them.
  const std::uint64_t rows_before = tree.row_count();
  const Datum row[] = {Datum::integer(1000), Datum::text(filler)};
  ASSERT_TRUE(tree.put(*fx.db, log, row));
  EXPECT_EQ(tree.row_count(), rows_before + 1);
}

// The refusal of a split with fewer than two rows reads as plain text.
TEST(TreeGrowth, RowTooLargeIsPlainText) {
  const DbError e = row_too_large();
  EXPECT_EQ(e.extended_code, code::kError);
  EXPECT_EQ(e.message(), e.detail());
  EXPECT_TRUE(e.message().starts_with("this row is larger than a page even with its large values stored outside it; "));
  EXPECT_EQ(e.message().find("  "), std::string_view::npos);
}

TEST(TreeGrowth, KeysWithEightByteIntegerFormEncodeSignFlipped) {
  TreeFixture fx(8192);
  ColumnSpec key;
  key.type = PhysicalType::Int64;
  PagedTree tree = fx.empty_tree({key}, 1);
  const Datum zero[] = {Datum::integer(0)};
  const Datum minus[] = {Datum::integer(-1)};
  const KeyBytes z = tree.encode_key_small(zero);
  EXPECT_EQ(ByteVec(z.bytes().begin(), z.bytes().end()), bytes_of({0x80, 0, 0, 0, 0, 0, 0, 0}));
  const KeyBytes m = tree.encode_key_small(minus);
  EXPECT_EQ(ByteVec(m.bytes().begin(), m.bytes().end()), bytes_of({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  const Datum text[] = {Datum::text("1")};
  EXPECT_FALSE(tree.point(fx.db->pool(), text)->has_value());
}

// An integer key column that may hold any class keys in the tagged form;
// a deep tree written in the integer form before that flag existed (its
// leaves lack it) goes on in the integer form, so its interior keys still
// lead to its rows. Text and integer keys are found in both.
TEST(TreeGrowth, AnyClassIntegerKeyTakesTheTaggedFormButOldTreesKeepTheirs) {
  ColumnSpec key;
  key.type = PhysicalType::Int64;
  ColumnSpec value;
  value.type = PhysicalType::Text;
  ColumnSpec any_class = key;
  any_class.flags = column_flag::kAnyClassKey;
  for (const bool old_tree : {true, false}) {
    SCOPED_TRACE(old_tree ? "written in the integer form" : "written in the tagged form");
    TreeFixture fx(8192);
    PagedTree tree = fx.empty_tree({old_tree ? key : any_class, value}, 1);
    EXPECT_EQ(tree.key_form(), old_tree ? KeyEncoding::Integer : KeyEncoding::Tagged);
    testing::CheckedLog log;
    const std::string filler(200, 'v');
    for (int i = 0; i < 400; ++i) {
      const Datum row[] = {Datum::integer(i), Datum::text(filler)};
      ASSERT_TRUE(tree.put(*fx.db, log, row));
    }
    const std::string word = "w";
    if (!old_tree) {
      const Datum row[] = {Datum::text(word), Datum::text(filler)};
      ASSERT_TRUE(tree.put(*fx.db, log, row));
    }
    ASSERT_GE(tree.height(fx.db->pool()).value(), 1u);
    auto scanned = PagedTree::attach_scanned(fx.db->pool(), 9, tree.root(), {any_class, value}, 1);
    ASSERT_TRUE(scanned) << scanned.error().detail();
    EXPECT_EQ(scanned->key_form(), old_tree ? KeyEncoding::Integer : KeyEncoding::Tagged);
    auto uncounted = PagedTree::attach_uncounted(fx.db->pool(), 9, tree.root(), {any_class, value}, 1);
    ASSERT_TRUE(uncounted) << uncounted.error().detail();
    EXPECT_EQ(uncounted->key_form(), scanned->key_form());
    for (int i : {0, 199, 399}) {
      const Datum probe[] = {Datum::integer(i)};
      EXPECT_TRUE(scanned->point(fx.db->pool(), probe).value().has_value()) << i;
    }
    if (!old_tree) {
      const Datum probe[] = {Datum::text(word)};
      EXPECT_TRUE(scanned->point(fx.db->pool(), probe).value().has_value());
    }
  }
}

}  // namespace
}  // namespace qv::tree
