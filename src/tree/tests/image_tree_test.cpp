// The leaf-image tree: the empty tree's answers, random inserts and deletes
// against a map (re-cutting and removing leaves), seeks past a key, cursors,
// and the check's messages for damaged trees.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pool/page.h"
#include "tree/image_tree.h"

namespace qv::tree {
namespace {

ColumnSpec col(PhysicalType type) {
  ColumnSpec s;
  s.type = type;
  return s;
}

std::vector<ColumnSpec> two_ints_and_text() {
  return {col(PhysicalType::Int64), col(PhysicalType::Int64), col(PhysicalType::Text)};
}

// Pages are 4096 bytes and rows have three columns, of which the first two form the key; the text
// is only carried along.
Tree make_tree() { return Tree::make(4096, 3, two_ints_and_text(), 2).value(); }

TEST(ImageTree, AnEmptyTreeAnswersNothing) {
  Tree t = make_tree();
  const std::vector<Datum> probe = {Datum::integer(1)};
  EXPECT_FALSE(t.point(probe).value());
  EXPECT_FALSE(t.delete_key(probe).value());
  EXPECT_FALSE(t.first_position().value());
  // The empty braces are Position{}, leaf 0 row 0, which the seek must accept as a start even
  // though the tree has no such row.
  EXPECT_FALSE(t.seek_after(probe, {}).value());
  EXPECT_TRUE(t.rows().value().empty());
  EXPECT_TRUE(t.check());
  // The lookups above answer an empty tree with a plain no, while asking for a leaf itself is an
  // error.
  EXPECT_EQ(t.find_leaf(probe).error().detail(), "an empty tree has no leaf");
  EXPECT_EQ(t.leaf(0).error().detail(), "leaf 0 does not exist");
  ScanCursor cursor(t);
  EXPECT_FALSE(cursor.next_leaf().value());
}

TEST(ImageTree, InsertsReplaceEqualKeysAndRefuseWrongArity) {
  Tree t = make_tree();
  const std::vector<Datum> row = {Datum::integer(1), Datum::integer(2), Datum::text("a")};
  ASSERT_TRUE(t.insert(row));
  ASSERT_EQ(t.leaf_count(), 1u);
  // The u64 at offset 24 of a leaf image links to the next leaf, and 0 marks the last one, here
  // also the first.
  EXPECT_EQ(pool::page::read_u64(t.images_mut()[0], 24).value(), 0u);
  // A fence is an owned copy of the key columns of the leaf's first row, so here it is (1, 2)
  // without the text.
  EXPECT_EQ(t.fences()[0], datum::own_row(std::span(row).first(2)));
  EXPECT_EQ(t.first_position().value(), Position{});
  const std::vector<Datum> again = {Datum::integer(1), Datum::integer(2), Datum::text("b")};
  ASSERT_TRUE(t.insert(again));
  ASSERT_EQ(t.rows().value().size(), 1u);
  EXPECT_EQ((*t.point(std::span(again).first(2)).value())[2], Datum::text("b"));
  const std::vector<Datum> short_row = {Datum::integer(1), Datum::integer(2)};
  auto refused = t.insert(short_row);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "a row of 2 values does not fit 3 columns");
  // Deleting the only row leaves one empty leaf without a fence.
  ASSERT_TRUE(t.delete_key(std::span(again).first(2)).value());
  // A fresh tree has no leaf 0 but an emptied one keeps it, so a leaf count of 1 does not prove
  // that there are rows; first_position tells.
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_TRUE(t.fences()[0].empty());
  EXPECT_FALSE(t.first_position().value());
  EXPECT_TRUE(t.check());
}

TEST(ImageTree, RandomChangesMatchAMap) {
  const std::uint64_t seed = 77;
  std::cout << "image tree seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  Tree t = make_tree();
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> model;
  std::size_t most_leaves = 0;
  // 40 by 40 values give 1600 possible keys, so 3000 changes come back to stored keys often and
  // exercise replacement as well as plain insertion.
  for (int op = 0; op < 3000; ++op) {
    const std::int64_t a = static_cast<std::int64_t>(rng() % 40);
    const std::int64_t b = static_cast<std::int64_t>(rng() % 40);
    const std::vector<Datum> key = {Datum::integer(a), Datum::integer(b)};
    // The first 2000 changes insert and grow the tree; after them about two in three delete. The
    // short circuit draws the extra random number only from change 2000 on.
    if (op < 2000 || rng() % 3 == 0) {
      const std::string text(rng() % 60, static_cast<char>('a' + rng() % 26));
      const std::vector<Datum> row = {key[0], key[1], Datum::text(text)};
      ASSERT_TRUE(t.insert(row));
      model[{a, b}] = text;
    } else {
      auto removed = t.delete_key(key);
      ASSERT_TRUE(removed);
      // The map's erase returns 0 or 1, so the tree must report a deletion exactly when the key
      // was present.
      EXPECT_EQ(*removed, model.erase({a, b}) == 1);
    }
    // The peak is kept because later deletions can take leaves away again, and the final count
    // alone would not show how far the tree had split.
    most_leaves = std::max(most_leaves, t.leaf_count());
    if (op % 250 != 0) continue;
    auto checked = t.check();
    ASSERT_TRUE(checked) << checked.error().detail();
  }
  ASSERT_TRUE(t.check());
  EXPECT_GT(most_leaves, 3u);
  auto rows = t.rows().value();
  ASSERT_EQ(rows.size(), model.size());
  // The map iterates by first and then second value, which is the tree's key order, so rows can be
  // compared index by index.
  std::size_t i = 0;
  for (const auto& [k, text] : model) {
    EXPECT_EQ(rows[i][0], Datum::integer(k.first));
    EXPECT_EQ(rows[i][1], Datum::integer(k.second));
    EXPECT_EQ(rows[i][2], Datum::text(text));
    const std::vector<Datum> probe = {Datum::integer(k.first), Datum::integer(k.second)};
    auto found = t.point(probe).value();
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)[2], Datum::text(text));
    ++i;
  }
  for (std::size_t l = 0; l < t.leaf_count(); ++l) {
    // A link holds the next leaf's index plus one, leaving 0 free for the end: three leaves hold
    // 2, 3 and 0.
    EXPECT_EQ(pool::page::read_u64(t.images_mut()[l], 24).value(), l + 1 < t.leaf_count() ? l + 2 : 0);
    EXPECT_EQ(t.key_at(Position{l, 0}, 2).value(), t.fences()[l]);
  }
  // Seeking past each first-column value visits each once, in order.
  std::vector<std::int64_t> firsts;
  for (const auto& [k, text] : model) {
    if (firsts.empty() || firsts.back() != k.first) firsts.push_back(k.first);
  }
  std::vector<std::int64_t> seen;
  std::optional<Position> at = t.first_position().value();
  while (at) {
    // head owns its value and must outlive the row borrowed from it for the seek, which starts
    // from the current position.
    const std::vector<OwnedDatum> head = t.key_at(*at, 1).value();
    seen.push_back(head[0].view().as_integer());
    at = t.seek_after(datum::borrow_row(head), *at).value();
  }
  EXPECT_EQ(seen, firsts);
  ScanCursor cursor(t);
  std::size_t handed = 0;
  while (cursor.next_leaf().value()) ++handed;
  EXPECT_EQ(handed, t.leaf_count());
  EXPECT_FALSE(cursor.next_leaf().value());
}

TEST(ImageTree, SeekAfterPassesRowsEqualToTheProbe) {
  std::vector<std::vector<Datum>> rows = {{Datum::integer(5), Datum::integer(1), Datum::text("x")},
                                          {Datum::integer(5), Datum::integer(2), Datum::text("y")},
                                          {Datum::integer(6), Datum::integer(1), Datum::text("z")}};
  Tree t = Tree::bulk_build(4096, 3, two_ints_and_text(), 2, rows).value();
  const std::vector<Datum> five = {Datum::integer(5)};
  // Rows 0 and 1 both match the one-column probe 5, so the seek passes both and stops at row 2,
  // the 6.
  EXPECT_EQ(t.seek_after(five, {}).value(), (Position{0, 2}));
  const std::vector<Datum> six = {Datum::integer(6)};
  EXPECT_FALSE(t.seek_after(six, {}).value());
  // An empty probe compares no column, so it equals every row and nothing lies past it.
  EXPECT_FALSE(t.seek_after({}, {}).value());
}

TEST(ImageTree, CheckNamesDamagedTrees) {
  // Enough rows for three leaves.
  std::vector<std::vector<Datum>> rows;
  std::vector<std::string> texts(600, std::string(12, 't'));
  for (std::int64_t i = 0; i < 600; ++i) rows.push_back({Datum::integer(i), Datum::integer(0), Datum::text(texts[0])});
  Tree t = Tree::bulk_build(4096, 3, two_ints_and_text(), 2, rows).value();
  ASSERT_GE(t.leaf_count(), 3u);
  ASSERT_TRUE(t.check());
  const std::size_t last = t.leaf_count() - 1;
  ASSERT_TRUE(pool::page::write_u64(t.images_mut()[last], 24, 7));
  auto damaged = t.check();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().detail(), "leaf " + std::to_string(last) + " points at PageId(7), not PageId(0)");

  // The first row of leaf 1 repeats the last key of leaf 0.
  Tree probe = Tree::bulk_build(4096, 3, two_ints_and_text(), 2, rows).value();
  // The undamaged build shows where leaf 0 ends; the repeated key has to sit exactly on that
  // boundary to test the comparison between leaves.
  const std::size_t per_leaf = probe.leaf(0).value().rows();
  // The second key column is 0 in both rows, so copying the first makes the whole keys equal. The
  // build accepts them, and the check has to find the repeat.
  rows[per_leaf][0] = rows[per_leaf - 1][0];
  Tree repeated = Tree::bulk_build(4096, 3, two_ints_and_text(), 2, rows).value();
  auto r = repeated.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "leaf 1 holds a key that does not increase");

  // 5000 bytes of text cannot fit a 4096-byte page, so the build itself has to fail.
  const std::string huge(5000, 'h');
  std::vector<std::vector<Datum>> big = {{Datum::integer(1), Datum::integer(1), Datum::text(huge)}};
  auto refused = Tree::bulk_build(4096, 3, two_ints_and_text(), 2, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "a row is larger than a page");
}

}  // namespace
}  // namespace qv::tree
