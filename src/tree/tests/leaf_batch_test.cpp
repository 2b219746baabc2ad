// A leaf's entries changed a leaf at a time: the page written is, byte for
// byte, the one its live rows decoded, merged with the runs as datums and
// packed anew give; a leaf that outgrows its page splits into the same rows.
// Under a log that keeps no records a leaf whose entries move may be
// rewritten in place instead: it then holds the same rows.

#include <gtest/gtest.h>

#include <compare>
#include <deque>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pool/page.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"
#include "tree/tree_log.h"
#include "tree/write/leaf_batch.h"

namespace qv::tree {
namespace {

using testing::CheckedLog;
using testing::TreeFixture;
using Rows = std::vector<std::vector<Datum>>;

ColumnSpec spec_of(PhysicalType type, std::optional<Collation> collation = std::nullopt, std::uint8_t descending = 0) {
  ColumnSpec spec;
  spec.type = type;
  spec.collation = collation;
  spec.descending = descending;
  return spec;
}

std::vector<Datum> ints(std::int64_t a, std::int64_t b) { return {Datum::integer(a), Datum::integer(b)}; }

struct Case {
  const char* name;
  std::vector<ColumnSpec> specs;
  Rows loaded;   // put one by one: sorted rows and delta rows
  Rows deleted;  // then taken out one by one: tombstones
  Rows removed;  // the runs, in the tree's order
  Rows put;
};

// The rebuild as the live rows decoded into datums give it: merged with the
// runs (a put equal to a removed row goes back in as new, one equal to a kept
// row stays out), then packed into one page when they fit.
struct Rebuilt {
  std::vector<Row> rows;
  std::optional<ByteVec> image;
};

Rebuilt rebuilt_from_datums(const PagedTree& tree, const LeafRef& leaf, const Rows& removed, const Rows& put) {
  Rebuilt out;
  auto live = leaf.live();
  EXPECT_TRUE(live) << live.error().detail();
  const std::size_t n = tree.column_count();
  auto order = [&](std::span<const Datum> a, std::span<const Datum> b) {
    return leaf::compare::compare_rows_under(a, b, n, tree.key_collations(), tree.key_order());
  };
  std::size_t r = 0, p = 0;
  for (const Row& row : *live) {
    while (p < put.size() && order(put[p], row) < 0) out.rows.push_back(put[p++]);
    while (r < removed.size() && order(removed[r], row) < 0) ++r;
    const bool equal_put = p < put.size() && order(put[p], row) == 0;
    if (r < removed.size() && order(removed[r], row) == 0) {
      ++r;
      if (equal_put) out.rows.push_back(put[p++]);
      continue;
    }
    if (equal_put) ++p;
    out.rows.push_back(row);
  }
  while (p < put.size()) out.rows.push_back(put[p++]);
  auto builder = tree.leaf_builder();
  EXPECT_TRUE(builder);
  auto image = builder->pack_all_rows(RowList(out.rows), 0.95);
  EXPECT_TRUE(image) << image.error().detail();
  out.image = std::move(*image);
  return out;
}

std::string shown(const Datum& d) {
  if (d.is_integer()) return std::to_string(d.as_integer());
  if (d.has_bytes()) return std::string(d.bytes().begin(), d.bytes().end());
  return d.is_null() ? "null" : "real";
}

// A text the cases' datums borrow, kept for the whole run.
Datum text_of(std::size_t i, std::size_t width) {
  static std::deque<std::string> kept;
  std::string s = "k" + std::to_string(i);
  s.resize(width, static_cast<char>('a' + i % 26));
  kept.push_back(std::move(s));
  return Datum::text(kept.back());
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const ColumnSpec int64 = spec_of(PhysicalType::Int64);
  {
    Case c{"integers widening and narrowing", {int64, int64}, {}, {}, {}, {}};
    for (std::int64_t i = 0; i < 300; ++i) c.loaded.push_back(ints(i * 3, 1000 + i));
    c.removed = {ints(0, 1000), ints(3, 1001), ints(4, 77), ints(897, 1299)};
    c.put = {ints(-5, 2), ints(4, 5), ints(6, 1002), ints(100000, 9), ints(1LL << 40, 1)};
    out.push_back(c);
  }
  {
    Case c{"reals beside integers", {spec_of(PhysicalType::Float64), int64}, {}, {}, {}, {}};
    for (int i = 0; i < 120; ++i) c.loaded.push_back({Datum::real(i * 0.5), Datum::integer(i)});
    c.removed = {{Datum::real(1.0), Datum::integer(2)}, {Datum::real(30.0), Datum::integer(60)}};
    c.put = {{Datum::integer(3), Datum::integer(500)}, {Datum::real(-2.25), Datum::integer(7)}};
    out.push_back(c);
  }
  {
    Case c{"texts under NOCASE", {spec_of(PhysicalType::Text, Collation::NoCase), int64}, {}, {}, {}, {}};
    const char* words[] = {"apple", "Banana", "cherry", "Date", "elder", "FIG", "grape", "Hazel"};
    for (int i = 0; i < 8; ++i) c.loaded.push_back({Datum::text(words[i]), Datum::integer(1)});
    // "BANANA" goes back in for the removed "Banana"; "fig" is "FIG" already.
    c.removed = {{Datum::text("Banana"), Datum::integer(1)}, {Datum::text("Date"), Datum::integer(1)}};
    c.put = {{Datum::text("BANANA"), Datum::integer(1)}, {Datum::text("Cab"), Datum::integer(2)},
             {Datum::text("fig"), Datum::integer(1)}, {Datum::text("zest"), Datum::integer(3)}};
    out.push_back(c);
  }
  {
    Case c{"texts descending", {spec_of(PhysicalType::Text, std::nullopt, 1), int64}, {}, {}, {}, {}};
    for (int i = 40; i-- > 0;) c.loaded.push_back({text_of(i, 6), Datum::integer(i)});
    c.removed = {{text_of(30, 6), Datum::integer(30)}, {text_of(3, 6), Datum::integer(3)}};
    c.put = {{Datum::text("zz"), Datum::integer(0)}, {text_of(3, 6), Datum::integer(4)}};
    out.push_back(c);
  }
  {
    Case c{"blobs and nulls", {spec_of(PhysicalType::Blob), spec_of(PhysicalType::Int64)}, {}, {}, {}, {}};
    static const std::uint8_t bytes[] = {0, 1, 2, 250, 251};
    c.loaded.push_back({Datum::null(), Datum::integer(1)});
    c.loaded.push_back({Datum::null(), Datum::integer(2)});
    for (int i = 0; i < 5; ++i) c.loaded.push_back({Datum::blob(ByteSpan(bytes, i + 1)), Datum::null()});
    c.removed = {{Datum::null(), Datum::integer(2)}, {Datum::blob(ByteSpan(bytes, 3)), Datum::null()}};
    c.put = {{Datum::null(), Datum::null()}, {Datum::blob(ByteSpan(bytes, 0)), Datum::integer(9)}};
    out.push_back(c);
  }
  {
    ColumnSpec any_class = int64;
    any_class.flags = column_flag::kAnyClassKey;
    Case c{"values of every class in typed and tagged columns", {any_class, spec_of(PhysicalType::Tagged)}, {}, {}, {}, {}};
    for (int i = 0; i < 30; ++i) c.loaded.push_back({Datum::integer(i), Datum::integer(i * 11)});
    c.loaded.push_back({Datum::real(30.5), Datum::text("tagged")});
    c.loaded.push_back({Datum::text("text in an integer column"), Datum::blob(ByteSpan())});
    c.removed = {{Datum::integer(4), Datum::integer(44)}, {Datum::real(30.5), Datum::text("tagged")}};
    c.put = {{Datum::integer(5), Datum::real(1.5)}, {Datum::text("another text"), Datum::null()}};
    out.push_back(c);
  }
  {
    // An index's entries: tagged key columns holding every class, copied as stored.
    const ColumnSpec tagged = spec_of(PhysicalType::Tagged);
    Case c{"tagged columns of an index", {tagged, tagged}, {}, {}, {}, {}};
    for (int i = 0; i < 150; ++i) {
      const Datum key = i % 5 == 0   ? Datum::null()
                        : i % 5 == 1 ? Datum::real(i * 0.25)
                        : i % 5 == 2 ? text_of(static_cast<std::size_t>(i), 3 + i % 7)
                                     : Datum::integer(i * 1000003LL);
      c.loaded.push_back({key, Datum::integer(i)});
    }
    c.deleted = {c.loaded[7]};
    c.removed = {c.loaded[0], c.loaded[1], c.loaded[2], c.loaded[3], c.loaded[149]};
    c.put = {{Datum::integer(-1), Datum::integer(1)}, c.loaded[2], {text_of(4, 5), Datum::integer(2)},
             {Datum::null(), Datum::integer(-4)}, {Datum::blob(ByteSpan()), Datum::real(2.5)}};
    out.push_back(c);
  }
  {
    Case c{"delta rows and tombstones in the leaf", {int64, int64}, {}, {}, {}, {}};
    for (std::int64_t i = 0; i < 200; ++i) c.loaded.push_back(ints((i * 37) % 200, i));
    c.deleted = {c.loaded[1], c.loaded[9], c.loaded[150]};
    c.removed = {c.loaded[0], c.loaded[3], c.loaded[123]};
    c.put = {c.loaded[1], c.loaded[3], ints(500, 0)};
    out.push_back(c);
  }
  {
    Case c{"long texts kept in the page", {spec_of(PhysicalType::Text), int64}, {}, {}, {}, {}};
    for (std::size_t i = 0; i < 6; ++i) c.loaded.push_back({text_of(i, 700), Datum::integer(1)});
    c.removed = {{text_of(2, 700), Datum::integer(1)}};
    c.put = {{text_of(9, 1500), Datum::integer(2)}};
    out.push_back(c);
  }
  {
    Case c{"rows that outgrow the leaf", {spec_of(PhysicalType::Text), int64}, {}, {}, {}, {}};
    for (std::size_t i = 0; i < 50; ++i) c.loaded.push_back({text_of(i * 2, 100), Datum::integer(1)});
    for (std::size_t i = 0; i < 30; ++i) c.put.push_back({text_of(i * 2 + 1, 100), Datum::integer(1)});
    std::sort(c.put.begin(), c.put.end(), [](const auto& a, const auto& b) { return Datum::compare(a[0], b[0]) < 0; });
    c.removed = {{text_of(0, 100), Datum::integer(1)}};
    out.push_back(c);
  }
  return out;
}

// A log whose records nobody reads back, as a database's with no file.
class UnreadLog final : public TreeLog {
 public:
  Result<std::uint64_t> log(const wal::Record&) override { return next_ += 8; }
  bool is_logging() const override { return false; }
  bool keeps_records() const override { return false; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const Datum>, std::optional<OwnedRow>) override { return {}; }
  Result<void> undo_from_page(std::uint64_t, std::span<const Datum>, SharedImage, std::uint32_t,
                              std::uint32_t) override {
    return {};
  }

 private:
  std::uint64_t next_ = 0;
};

// Entries that move as an UPDATE of an indexed column moves them, as many
// put as taken out: to the place they leave, past a neighbour, out of their
// column's frame, to texts of another case or length, among delta rows (the
// last third of the loaded rows), as delta rows themselves and beside rows
// marked removed.
std::vector<Case> moves() {
  std::vector<Case> out;
  const ColumnSpec int64 = spec_of(PhysicalType::Int64);
  auto every_third = [](std::int64_t n) {
    Rows rows;
    for (std::int64_t i = 0; i < n; ++i) rows.push_back(ints(i * 3, i));
    return rows;
  };
  out.push_back({"integers moving in place, the first row among them", {int64, int64}, every_third(300), {},
                 {ints(0, 0), ints(3, 1), ints(30, 10), ints(450, 150)},
                 {ints(1, 0), ints(4, 1), ints(31, 10), ints(451, 150)}});
  out.push_back({"integers moving past their neighbours", {int64, int64}, every_third(300), {},
                 {ints(3, 1), ints(300, 100), ints(540, 180)}, {ints(-7, 1), ints(307, 100), ints(450, 180)}});
  out.push_back({"an integer past its column's frame", {int64, int64}, every_third(300), {},
                 {ints(12, 4), ints(15, 5)}, {ints(13, 4), ints(1LL << 40, 5)}});
  {
    Case c{"integers descending", {spec_of(PhysicalType::Int64, std::nullopt, 1), int64}, {}, {}, {}, {}};
    for (std::int64_t i = 0; i < 200; ++i) c.loaded.push_back(ints(i * 2, i));
    c.removed = {ints(264, 132), ints(100, 50), ints(0, 0)};
    c.put = {ints(263, 132), ints(107, 50), ints(1, 0)};
    out.push_back(c);
  }
  {
    Case c{"reals moving a place", {spec_of(PhysicalType::Float64), int64}, {}, {}, {}, {}};
    for (int i = 0; i < 120; ++i) c.loaded.push_back({Datum::real(i * 0.5), Datum::integer(i)});
    c.removed = {{Datum::real(1.0), Datum::integer(2)}, {Datum::real(30.0), Datum::integer(60)}};
    c.put = {{Datum::real(1.25), Datum::integer(2)}, {Datum::integer(31), Datum::integer(60)}};
    out.push_back(c);
  }
  {
    Case c{"texts of another case and length", {spec_of(PhysicalType::Text, Collation::NoCase), int64}, {}, {}, {}, {}};
    const char* words[] = {"apple", "Banana", "cherry", "Date", "elder", "FIG", "grape", "Hazel"};
    for (int i = 0; i < 8; ++i) c.loaded.push_back({Datum::text(words[i]), Datum::integer(1)});
    c.removed = {{Datum::text("Banana"), Datum::integer(1)}, {Datum::text("cherry"), Datum::integer(1)},
                 {Datum::text("Date"), Datum::integer(1)}};
    c.put = {{Datum::text("BANANA"), Datum::integer(1)}, {Datum::text("cherry and more"), Datum::integer(1)},
             {Datum::text("dab"), Datum::integer(1)}};
    out.push_back(c);
  }
  {
    // Sorted rows 0, 4, 8, ... and delta rows 2, 10, 18, ... between them.
    Case c{"sorted rows moving among delta rows", {int64, int64}, {}, {}, {}, {}};
    for (std::int64_t i = 0; i < 300; ++i) c.loaded.push_back(ints(i < 200 ? i * 4 : (i - 200) * 8 + 2, i));
    c.removed = {ints(4, 1), ints(400, 100)};
    c.put = {ints(5, 1), ints(401, 100)};
    out.push_back(c);
    c.name = "a delta row moving";
    c.removed = {ints(10, 201)};
    c.put = {ints(11, 201)};
    out.push_back(c);
  }
  {
    Rows loaded = every_third(200);
    out.push_back({"entries moving beside rows marked removed", {int64, int64}, loaded, {loaded[5], loaded[50]},
                   {ints(12, 4), ints(18, 6)}, {ints(16, 4), ints(19, 6)}});
  }
  return out;
}

// One case: its leaf loaded, changed by the runs, and compared with the
// rebuild from datums (under a log that keeps its records, byte for byte).
void check(Case& c, bool records_kept = true) {
  {
    auto by_tree_order = [&](Rows& rows, const PagedTree& tree) {
      std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        return leaf::compare::compare_rows_under(a, b, tree.column_count(), tree.key_collations(), tree.key_order()) <
               0;
      });
    };
    TreeFixture fx(8192);
    PagedTree tree = fx.empty_tree(c.specs, c.specs.size());
    CheckedLog checked;
    UnreadLog unread;
    TreeLog& log = records_kept ? static_cast<TreeLog&>(checked) : unread;
    // The first rows become the leaf's sorted rows (one batch), the rest its delta rows.
    Rows sorted(c.loaded.begin(), c.loaded.begin() + static_cast<std::ptrdiff_t>(c.loaded.size() * 2 / 3));
    by_tree_order(sorted, tree);
    if (!sorted.empty()) {
      ASSERT_TRUE(change_entries_in_leaf(tree, *fx.db, log, {}, sorted));
    }
    for (std::size_t i = sorted.size(); i < c.loaded.size(); ++i) ASSERT_TRUE(tree.put(*fx.db, log, c.loaded[i]));
    for (const auto& row : c.deleted) ASSERT_TRUE(tree.delete_key(*fx.db, log, row).value().has_value());
    by_tree_order(c.removed, tree);
    by_tree_order(c.put, tree);
    ByteVec before;
    {
      auto guard = fx.db->pool().fetch(tree.root());
      ASSERT_TRUE(guard);
      ASSERT_EQ(pool::page::kind_of(guard->bytes()).value(), pool::PageKind::Leaf) << "one leaf before";
      before.assign(guard->bytes().begin(), guard->bytes().end());
    }
    auto parsed = LeafRef::parse(before);
    ASSERT_TRUE(parsed);
    const LeafRef old = tree.ordered(*parsed);
    Rebuilt expected = rebuilt_from_datums(tree, old, c.removed, c.put);

    auto progress = change_entries_in_leaf(tree, *fx.db, log, c.removed, c.put);
    ASSERT_TRUE(progress) << progress.error().detail();
    EXPECT_EQ(progress->removed, c.removed.size());
    EXPECT_EQ(progress->put, c.put.size());

    auto stored = tree.rows(fx.db->pool());
    ASSERT_TRUE(stored) << stored.error().detail();
    ASSERT_EQ(stored->size(), expected.rows.size());
    for (std::size_t i = 0; i < expected.rows.size(); ++i) {
      // A Float64 column gives back its integers as reals.
      EXPECT_TRUE(leaf::compare::compare_rows(datum::borrow_row((*stored)[i]), expected.rows[i], c.specs.size()) == 0)
          << "row " << i << ": " << shown((*stored)[i][0].view()) << " for " << shown(expected.rows[i][0]);
    }
    if (!records_kept) {
      auto checked_tree = tree.check(fx.db->pool());
      EXPECT_TRUE(checked_tree) << checked_tree.error().detail();
      for (const Row& key : expected.rows) {
        auto found = tree.contains(fx.db->pool(), key);
        ASSERT_TRUE(found) << found.error().detail();
        EXPECT_TRUE(*found) << "a search finds " << shown(key[0]);
      }
      return;
    }
    if (!expected.image) {
      EXPECT_NE(tree.root(), 0u);
      auto guard = fx.db->pool().fetch(tree.root());
      ASSERT_TRUE(guard);
      EXPECT_NE(pool::page::kind_of(guard->bytes()).value(), pool::PageKind::Leaf) << "the leaf split";
      return;
    }
    auto guard = fx.db->pool().fetch(tree.root());
    ASSERT_TRUE(guard);
    const ByteSpan page = guard->bytes();
    ByteVec want = *expected.image;
    bytes::store_le(want.data() + leaf_header::kMaxCts, 8, old.max_cts());
    bytes::store_le(want.data() + pool::page::kRightOffset, 8, old.right_sibling());
    // All but the stamp and the checksum.
    ASSERT_EQ(page.size(), want.size());
    const std::size_t from = pool::page::kKindOffset;
    EXPECT_TRUE(std::equal(page.begin() + from, page.end(), want.begin() + from));
  }
}

TEST(LeafBatch, WritesThePageTheDecodedRowsWouldGive) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(LeafBatch, ALogKeepingNoRecordsLeavesTheRowsThePackedLeafHolds) {
  std::vector<Case> all = moves();
  for (Case& c : cases()) all.push_back(c);
  for (Case& c : all) {
    SCOPED_TRACE(c.name);
    check(c, false);
  }
}

// Runs over many leaves, taken a leaf at a time as the index writes take
// them: each call takes exactly the entries whose descent ends in its leaf
// (no fewer, or leaves are written twice; no more, or the tree's order
// breaks), and the tree holds the merged rows.
TEST(LeafBatch, TakesTheEntriesOfItsLeafAcrossManyLeaves) {
  TreeFixture fx(8192);
  PagedTree tree = fx.empty_tree({spec_of(PhysicalType::Int64), spec_of(PhysicalType::Int64)}, 2);
  CheckedLog log;
  auto leaf_of = [&](std::span<const Datum> key) {
    auto d = tree.descend_for_write(fx.db->pool(), tree.encode_key(key));
    EXPECT_TRUE(d) << d.error().detail();
    return d ? d->leaf : 0;
  };
  // Changes the tree by the runs a leaf at a time; the number of leaves.
  auto change = [&](const Rows& removed, const Rows& put) {
    std::size_t r = 0, p = 0, leaves = 0;
    while (r < removed.size() || p < put.size()) {
      const std::span<const std::vector<Datum>> out(removed.data() + r, removed.size() - r);
      const std::span<const std::vector<Datum>> in(put.data() + p, put.size() - p);
      const bool removal_first = !out.empty() && (in.empty() || !key_before(tree, in.front(), out.front()));
      const std::uint64_t leaf = leaf_of(removal_first ? out.front() : in.front());
      auto in_leaf = [&](std::span<const std::vector<Datum>> run) {
        std::size_t n = 0;
        while (n < run.size() && leaf_of(run[n]) == leaf) ++n;
        return n;
      };
      const std::size_t want_removed = in_leaf(out), want_put = in_leaf(in);
      auto step = change_entries_in_leaf(tree, *fx.db, log, out, in);
      EXPECT_TRUE(step) << step.error().detail();
      if (!step) return leaves;
      EXPECT_EQ(step->removed, want_removed) << "leaf " << leaves;
      EXPECT_EQ(step->put, want_put) << "leaf " << leaves;
      if (step->removed + step->put == 0 || step->removed != want_removed || step->put != want_put) return leaves;
      r += step->removed;
      p += step->put;
      ++leaves;
    }
    return leaves;
  };
  Rows loaded;
  std::set<std::pair<std::int64_t, std::int64_t>> expected;
  for (std::int64_t i = 0; i < 30000; ++i) {
    loaded.push_back(ints(i * 2, i % 7));
    expected.insert({i * 2, i % 7});
  }
  for (const auto& row : loaded) ASSERT_TRUE(tree.put(*fx.db, log, row));
  Rows removed, put;
  for (std::int64_t i = 0; i < 30000; i += 3) {
    removed.push_back(ints(i * 2, i % 7));
    expected.erase({i * 2, i % 7});
  }
  // Odd keys fall between the stored ones, a run of them past the last.
  for (std::int64_t i = 0; i < 30300; i += 5) {
    put.push_back(ints(i * 2 + 1, 0));
    expected.insert({i * 2 + 1, 0});
  }
  EXPECT_GT(change(removed, put), 10u);
  ASSERT_TRUE(tree.check(fx.db->pool()));
  auto stored = tree.rows(fx.db->pool());
  ASSERT_TRUE(stored) << stored.error().detail();
  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  Pairs got;
  for (const OwnedRow& row : *stored) got.push_back({row[0].view().as_integer(), row[1].view().as_integer()});
  EXPECT_EQ(got, Pairs(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace qv::tree
