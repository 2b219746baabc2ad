// Bulk building (shapes, logging, refusals), sorted-run deletes and updates
// (batching, hints, stops and repacks) and the skip scan's argument check and
// leaf-crossing paths.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/image_tree.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"
#include "vfs/os.h"

namespace qv::tree {
namespace {

using testing::CheckedLog;
using testing::TreeFixture;

ColumnSpec col(PhysicalType type) {
  ColumnSpec s;
  s.type = type;
  return s;
}

std::vector<ColumnSpec> int_text() { return {col(PhysicalType::Int64), col(PhysicalType::Text)}; }

// CheckedLog keeps just the kind byte of each record, so a default-constructed body is enough to
// compare against its list.
std::uint8_t kind_of(wal::RecordBody body) {
  wal::Record r;
  r.body = std::move(body);
  return r.kind();
}

// Rows (i, "v<i>") for i in [0, n), scaled by step.
struct IntRows {
  // These datums borrow the strings in texts, so texts has to live, unchanged, as long as the rows
  // are read.
  std::vector<std::vector<Datum>> rows;
  std::vector<std::string> texts;
  IntRows(std::size_t n, std::int64_t step = 1, std::size_t pad = 0) {
    // Every string is in place before the first datum is made. Growing the vector after that could
    // move the strings and leave earlier datums pointing at freed memory.
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) texts.push_back("v" + std::to_string(i) + std::string(pad, 'x'));
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back({Datum::integer(static_cast<std::int64_t>(i) * step), Datum::text(texts[i])});
    }
  }
};

// Built pages go straight to the data file, which needs the write lock.
struct WritingFixture : TreeFixture {
  explicit WritingFixture(std::uint32_t page_size) : TreeFixture(page_size) {
    auto began = db->begin_write();
    EXPECT_TRUE(began) << began.error().detail();
  }
};

// Builds with tree id 9 and the integer as the sole key column; code that attaches to such a tree
// again has to pass the same id, layout and key count. A null log builds without the caller seeing
// any records.
Result<PagedTree> build(TreeFixture& fx, TreeLog* log, const IntRows& rows) {
  RowList source(rows.rows);
  return PagedTree::bulk_build_rows(*fx.db, log, 9, int_text(), 1, source);
}

TEST(BulkBuild, ShapesOfSmallTrees) {
  struct Case {
    std::size_t rows;
    std::uint64_t leaves;
    std::uint16_t height;
  };
  // Zero rows still give one leaf. In both cases that leaf is the root itself, so the height is 0,
  // the leftmost page equals the root and the right sibling is 0, meaning none.
  for (const Case c : {Case{0, 1, 0}, Case{3, 1, 0}}) {
    WritingFixture fx(8192);
    IntRows rows(c.rows);
    auto tree = build(fx, nullptr, rows);
    ASSERT_TRUE(tree) << tree.error().detail();
    EXPECT_EQ(tree->leaf_count(), c.leaves);
    EXPECT_EQ(tree->row_count(), c.rows);
    ASSERT_TRUE(tree->cached_shape());
    EXPECT_EQ(tree->cached_shape()->height, c.height);
    EXPECT_EQ(tree->cached_shape()->leftmost, tree->root());
    auto guard = fx.db->pool().fetch(tree->root());
    ASSERT_TRUE(guard);
    EXPECT_EQ(pool::page::right_of(guard->bytes()).value(), 0u);
    ASSERT_TRUE(tree->check(fx.db->pool()));
  }
}

TEST(BulkBuild, TwoLeavesGetOneParentWithTheSecondLeafsFirstKey) {
  WritingFixture fx(8192);
  // Enough rows for a bit more than one leaf.
  IntRows probe_rows(4000, 1, 20);
  // This first build only measures how many rows a bulk build packs into its first leaf. The
  // second build uses the same step and padding, so that the measured count carries over.
  auto first = build(fx, nullptr, probe_rows);
  ASSERT_TRUE(first);
  ASSERT_GE(first->leaf_count(), 2u);
  const std::size_t per_leaf = [&] {
    auto g = fx.db->pool().fetch(first->cached_shape()->leftmost);
    return LeafRef::parse(g->bytes()).value().rows();
  }();
  WritingFixture fx2(8192);
  // Five rows more than the first leaf holds must spill into a second leaf, and are far too few to
  // start a third.
  IntRows rows(per_leaf + 5, 1, 20);
  auto tree = build(fx2, nullptr, rows);
  ASSERT_TRUE(tree) << tree.error().detail();
  ASSERT_EQ(tree->leaf_count(), 2u);
  auto guard = fx2.db->pool().fetch(tree->root());
  ASSERT_TRUE(guard);
  auto interior = pool::InteriorRef::parse(guard->bytes());
  ASSERT_TRUE(interior);
  // Level 1 is the level just above the leaves. One separator routes between two children, so a
  // count of 1 matches the two leaves.
  EXPECT_EQ(interior->level(), 1);
  ASSERT_EQ(interior->count(), 1u);
  // With a step of 1 a row's key equals its index. The first leaf holds indexes 0 to per_leaf - 1,
  // so the second one starts at key per_leaf, and the separator must be that key in its encoded
  // form.
  const std::vector<Datum> second_first = {Datum::integer(static_cast<std::int64_t>(per_leaf))};
  const ByteVec expected = tree->encode_key(second_first);
  EXPECT_EQ(ByteVec(interior->key(0)->begin(), interior->key(0)->end()), expected);
}

TEST(BulkBuild, LargeTreeReadsBackAndLogsAllocationsThenTheBuild) {
  WritingFixture fx(8192);
  // A step of 3 gives the keys 0, 3, 6 and so on, which leaves gaps for the insert at the end of
  // the test.
  IntRows rows(20000, 3);
  CheckedLog log;
  auto tree = build(fx, &log, rows);
  ASSERT_TRUE(tree) << tree.error().detail();
  EXPECT_GE(tree->cached_shape()->height, 1);
  ASSERT_TRUE(tree->check(fx.db->pool()));
  auto back = tree->rows(fx.db->pool());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), rows.rows.size());
  // Comparing every 997th row samples 21 of the 20000; the size check before it and the tree's own
  // check cover the whole tree.
  for (std::size_t i = 0; i < back->size(); i += 997) EXPECT_EQ((*back)[i], datum::own_row(rows.rows[i]));
  ASSERT_FALSE(log.kinds.empty());
  EXPECT_EQ(log.kinds.back(), kind_of(wal::BulkBuilt{}));
  const std::uint8_t written = kind_of(wal::PageWritten{});
  // Everything before the final record must be a page record, so the build record comes once and
  // last.
  for (std::size_t i = 0; i + 1 < log.kinds.size(); ++i) EXPECT_EQ(log.kinds[i], written);
  // Leaves sit on consecutive pages, chained left to right.
  std::uint64_t page = tree->cached_shape()->leftmost;
  for (std::uint64_t i = 0; i < tree->leaf_count(); ++i) {
    auto g = fx.db->pool().fetch(page);
    ASSERT_TRUE(g);
    const std::uint64_t right = pool::page::right_of(g->bytes()).value();
    EXPECT_EQ(right, i + 1 < tree->leaf_count() ? page + 1 : 0);
    page = right;
  }
  // The handle is usable for writes and point reads.
  const std::vector<Datum> key = {Datum::integer(4)};
  // Key 4 is not a multiple of 3, so this put adds a new row instead of replacing a built one.
  const std::vector<Datum> row = {Datum::integer(4), Datum::text("four")};
  ASSERT_TRUE(tree->put(*fx.db, log, row));
  auto found = tree->point(fx.db->pool(), key);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((**found)[1].view(), Datum::text("four"));
}

// Leaves go on the runs the free map has: a build that starts 100 pages below
// a new chain page (65280 at 8 KiB) or below the lock-byte page (131072)
// fills those 100 pages and goes on right past the page it may not take,
// chained left to right; the file keeps it after a checkpoint and a reopen.
// The pages below lie in a sparse file on disk.
TEST(BulkBuild, LeavesGoOnPastChainPagesAndTheLockPage) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-bulk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const DbPath path = DbPath::from((dir / "runs.tvb").string());
  auto vfs = OsVfs::create();
  auto db = pool::Database::create(vfs, path, 8192, 256).value();
  ASSERT_TRUE(db->finish_new_file());
  ASSERT_TRUE(db->begin_write());
  // The 200 bytes of padding make the rows long enough to fill more than 164 leaves, so the chain
  // has the 100 leaves below the barrier and many more beyond it.
  IntRows rows(10500, 1, 200);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> trees;  // (root, page the leaves step over)
  for (const std::uint64_t barrier : {65280u, 131072u}) {
    SCOPED_TRACE(barrier);
    // Nothing is freed here: the next free page is the end of the file.
    while (db->page_count() < barrier - 100) ASSERT_TRUE(db->allocate_up_to(1, barrier - 100 - db->page_count()));
    ASSERT_EQ(db->page_count(), barrier - 100);
    CheckedLog log;
    RowList source(rows.rows);
    auto tree = PagedTree::bulk_build_rows(*db, &log, 9, int_text(), 1, source);
    ASSERT_TRUE(tree) << tree.error().detail();
    ASSERT_GT(tree->leaf_count(), 164u);
    std::uint64_t page = tree->cached_shape()->leftmost;
    EXPECT_EQ(page, barrier - 100);
    for (std::uint64_t i = 0; i < tree->leaf_count(); ++i) {
      // For the barrier 65280, leaf 0 is on page 65180, leaf 99 on 65279 and leaf 100 on 65281:
      // the chain steps over exactly one page.
      ASSERT_EQ(page, i < 100 ? barrier - 100 + i : barrier + 1 + (i - 100)) << "leaf " << i;
      page = pool::page::right_of(db->pool().fetch(page).value().bytes()).value();
    }
    EXPECT_EQ(page, 0u);
    trees.emplace_back(tree->root(), barrier);
  }
  ASSERT_TRUE(db->checkpoint());
  // The database is closed before the file is opened again, so the reads below come from what the
  // checkpoint left in the file and not from the old pool's frames.
  db.reset();
  auto reopened = pool::Database::open(vfs, path, 256);
  ASSERT_TRUE(reopened) << reopened.error().detail();
  for (const auto& [root, barrier] : trees) {
    // Only the root page number was kept from the build, so the tree has to be found again from
    // its pages.
    auto tree = PagedTree::attach_scanned((*reopened)->pool(), 9, root, int_text(), 1);
    ASSERT_TRUE(tree) << tree.error().detail();
    ASSERT_TRUE(tree->check((*reopened)->pool()));
    auto back = tree->rows((*reopened)->pool());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), rows.rows.size());
    for (std::size_t i = 0; i < back->size(); i += 1009) EXPECT_EQ((*back)[i], datum::own_row(rows.rows[i]));
    // These are the pages of leaf 0 and leaf 100, one on each side of the page stepped over; both
    // must still be marked as taken after the reopen.
    EXPECT_TRUE((*reopened)->page_is_allocated(barrier - 100));
    EXPECT_TRUE((*reopened)->page_is_allocated(barrier + 1));
  }
  std::filesystem::remove_all(dir);
}

TEST(BulkBuild, LongKeysGrowSeveralInteriorLevels) {
  WritingFixture fx(8192);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    char head[16];
    // Zero padding makes text order equal number order, so the rows reach the build already
    // sorted: "000010" sorts after "000009", while "10" would sort before "9".
    std::snprintf(head, sizeof head, "%06d", i);
    // Each key is 906 bytes long. Stored whole, at most nine fit in an 8192-byte page (9 * 906 =
    // 8154), which keeps the fan-out of interior pages low and forces a second interior level.
    keys.push_back(head + std::string(900, 'k'));
  }
  std::vector<std::vector<Datum>> rows;
  // The loop binds by reference because the datums borrow the strings in keys; a copy made per
  // round would be gone before the build reads it.
  for (const std::string& k : keys) rows.push_back({Datum::text(k), Datum::integer(1)});
  RowList source(rows);
  auto tree = PagedTree::bulk_build_rows(*fx.db, nullptr, 9, {col(PhysicalType::Text), col(PhysicalType::Int64)}, 1,
                                         source);
  ASSERT_TRUE(tree) << tree.error().detail();
  EXPECT_GE(tree->cached_shape()->height, 2);
  ASSERT_TRUE(tree->check(fx.db->pool()));
  std::vector<std::string> seen;
  // All keys differ, so a skip scan over the single key column must visit every row, in order. The
  // callback copies the bytes, so seen does not depend on how long the prefix stays valid.
  ASSERT_TRUE(tree->skip_scan(fx.db->pool(), 1, [&](std::span<const Datum> prefix) -> Result<bool> {
    seen.emplace_back(reinterpret_cast<const char*>(prefix[0].bytes().data()), prefix[0].bytes().size());
    return true;
  }));
  EXPECT_EQ(seen, keys);
}

TEST(BulkBuild, OutOfLineValuesWithoutALogCarryCountedStamps) {
  WritingFixture fx(8192);
  // A value of 20000 bytes cannot fit in an 8192-byte page, so the build has to put it in blob
  // extent pages.
  const std::string big(20000, 'b');
  std::vector<std::vector<Datum>> rows = {{Datum::integer(1), Datum::text(big)},
                                          {Datum::integer(2), Datum::text(big)}};
  RowList source(rows);
  auto tree = PagedTree::bulk_build_rows(*fx.db, nullptr, 9, int_text(), 1, source);
  ASSERT_TRUE(tree) << tree.error().detail();
  auto occupied = tree->pages_occupied(fx.db->pool());
  ASSERT_TRUE(occupied);
  std::set<std::uint64_t> stamps;
  for (const OccupiedPage& p : *occupied) {
    auto g = fx.db->pool().fetch(p.page);
    ASSERT_TRUE(g);
    // Only the extent pages are looked at; the leaves among the occupied pages are passed over.
    if (pool::page::kind_of(g->bytes()).value() == pool::PageKind::BlobExtent) {
      stamps.insert(pool::page::lsn_of(g->bytes()).value());
    }
  }
  // Numbered by the counting log: small multiples of 8.
  ASSERT_FALSE(stamps.empty());
  for (std::uint64_t s : stamps) {
    EXPECT_EQ(s % 8, 0u) << s;
    EXPECT_GT(s, 0u);
    EXPECT_LT(s, 1000u);
  }
  auto back = tree->rows(fx.db->pool());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1][1].view(), Datum::text(big));
}

TEST(BulkBuild, AKeyLargerThanAPageIsRefusedBeforeAllocating) {
  WritingFixture fx(8192);
  const std::string huge(9000, 'k');
  std::vector<std::vector<Datum>> rows = {{Datum::text(huge), Datum::integer(1)}};
  RowList source(rows);
  // The page count is taken before the refused build and compared after it: a refusal that came
  // later, once pages had been allocated, would leave the file longer.
  const std::uint64_t pages = fx.db->page_count();
  auto tree = PagedTree::bulk_build_rows(*fx.db, nullptr, 9, {col(PhysicalType::Text), col(PhysicalType::Int64)}, 1,
                                         source);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(tree.error().detail(), "a row's keys and fixed-width columns alone are larger than a page");
  EXPECT_EQ(fx.db->page_count(), pages);
}

// The members initialize in the order they are declared, and the tree is built from fx and rows,
// so it must stay below them. The build gets a null log, so log holds only the records of the run
// under test. Keys are 0, 2, ... 5998; every odd key is absent.
struct RunFixture {
  WritingFixture fx{8192};
  IntRows rows{3000, 2};
  CheckedLog log;
  PagedTree tree = build(fx, nullptr, rows).value();
  std::vector<std::int64_t> seen;

  DeleteCallback collect() {
    return [this](std::span<const Datum> old) -> Result<void> {
      // An empty old row is passed over. The callback captures this, so it must not outlive the
      // fixture.
      if (!old.empty()) seen.push_back(old[0].as_integer());
      return {};
    };
  }
  static std::vector<std::vector<Datum>> run_of(std::initializer_list<std::int64_t> keys) {
    std::vector<std::vector<Datum>> out;
    for (std::int64_t k : keys) out.push_back({Datum::integer(k)});
    return out;
  }
  bool present(std::int64_t k) {
    const std::vector<Datum> key = {Datum::integer(k)};
    return tree.contains(fx.db->pool(), key).value();
  }
};

TEST(SortedRuns, DeleteBatchesPerLeafAndLogsOneRecord) {
  RunFixture f;
  std::optional<std::uint64_t> hint;
  const auto empty = RunFixture::run_of({});
  auto none = f.tree.delete_sorted(*f.fx.db, f.log, empty, hint, f.collect(), true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(f.log.kinds.empty());

  // An absent first key is consumed without effect.
  const auto absent = RunFixture::run_of({3, 4});
  auto one = f.tree.delete_sorted(*f.fx.db, f.log, absent, hint, f.collect(), true);
  ASSERT_TRUE(one);
  // The count returned is of keys consumed, not of rows deleted: the absent key 3 counts as one
  // and ends the call, and key 4 is left for the next.
  EXPECT_EQ(*one, 1u);
  EXPECT_TRUE(f.log.kinds.empty());

  // Three keys of the first leaf, then the first key of the second leaf.
  std::uint32_t first_leaf_rows = 0;
  {
    auto g = f.fx.db->pool().fetch(f.tree.cached_shape()->leftmost);
    first_leaf_rows = LeafRef::parse(g->bytes()).value().rows();
  }
  // Row i has key 2 * i, so the second leaf starts at twice the first leaf's row count: with 400
  // rows in the first leaf that would be key 800.
  const std::int64_t next_leaf_key = 2 * static_cast<std::int64_t>(first_leaf_rows);
  const auto run = RunFixture::run_of({2, 4, 6, next_leaf_key});
  hint.reset();
  auto three = f.tree.delete_sorted(*f.fx.db, f.log, run, hint, f.collect(), true);
  ASSERT_TRUE(three) << three.error().detail();
  // The batch ends where the leaf does, so the fourth key is not consumed. The three deletes share
  // one record, and the hint names the leaf they were made in.
  EXPECT_EQ(*three, 3u);
  EXPECT_EQ(hint, f.tree.cached_shape()->leftmost);
  ASSERT_EQ(f.log.kinds.size(), 1u);
  EXPECT_EQ(f.log.kinds[0], kind_of(wal::DeleteRows{}));
  // The caller goes on from the consumed count. A single key is logged as DeleteRow, not
  // DeleteRows, and the hint moves off the first leaf. The last argument is false here, and this
  // key does not show up in seen.
  auto rest = f.tree.delete_sorted(*f.fx.db, f.log, std::span(run).subspan(3), hint, f.collect(), false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 1u);
  EXPECT_EQ(f.log.kinds.back(), kind_of(wal::DeleteRow{}));
  EXPECT_NE(hint, f.tree.cached_shape()->leftmost);
  EXPECT_EQ(f.seen, (std::vector<std::int64_t>{2, 4, 6}));
  // The cast gives all four list elements the type int; a braced list of mixed types would not
  // deduce.
  for (std::int64_t k : {2, 4, 6, static_cast<int>(next_leaf_key)}) EXPECT_FALSE(f.present(k)) << k;
  EXPECT_TRUE(f.present(0));
  EXPECT_TRUE(f.present(8));
  EXPECT_EQ(f.tree.row_count(), f.rows.rows.size() - 4);
  ASSERT_TRUE(f.tree.check(f.fx.db->pool()));

  // Two equal keys: the second ends the batch.
  const auto twice = RunFixture::run_of({10, 10});
  auto first = f.tree.delete_sorted(*f.fx.db, f.log, twice, hint, f.collect(), true);
  ASSERT_TRUE(first);
  // The second 10 is not consumed, so a caller must pass it again, when it will be an absent first
  // key.
  EXPECT_EQ(*first, 1u);
}

TEST(SortedRuns, UpdatesInPlaceStopAtKeyChangesAndRepackOnce) {
  RunFixture f;
  std::optional<std::uint64_t> hint;
  UpdateState state;
  const auto run = RunFixture::run_of({0, 2, 4, 6, 8});
  // Rows 0 and 2 change in place, 4 is unchanged, 6 changes its key.
  auto answer = [](std::span<const Datum> old) -> Result<RunChange> {
    const std::int64_t k = old[0].as_integer();
    if (k == 4) return RunChange{RunChange::Kind::Unchanged, 0, {}};
    if (k == 6) return RunChange{RunChange::Kind::Set, 0, OwnedDatum::integer(7)};
    return RunChange{RunChange::Kind::Set, 1, OwnedDatum::text("w")};
  };
  ASSERT_TRUE(f.tree.update_sorted(*f.fx.db, f.log, run, hint, answer, state));
  // Keys 0, 2 and 4 are consumed. Row 4 answered Unchanged but still counts in changed, while only
  // two records are logged. Row 6 stops the run before it is consumed, and key 8 is never reached.
  EXPECT_EQ(state.consumed, 3u);
  EXPECT_EQ(state.changed, 3u);
  ASSERT_TRUE(state.stopped);
  // The stopped row comes back with its old key 6, not the 7 that was asked for.
  EXPECT_EQ((*state.stopped)[0].view(), Datum::integer(6));
  EXPECT_EQ(f.log.kinds, std::vector<std::uint8_t>(2, kind_of(wal::UpdateInPlace{})));

  // Wide integers do not fit the narrow slots of a small leaf: one repack
  // of the whole leaf takes every change of the run.
  WritingFixture small(8192);
  std::vector<std::vector<Datum>> ints;
  // Both columns hold 0 to 19, so the stored integers are small until the update below.
  for (std::int64_t i = 0; i < 20; ++i) ints.push_back({Datum::integer(i), Datum::integer(i)});
  RowList source(ints);
  auto tree = PagedTree::bulk_build_rows(*small.db, nullptr, 9, {col(PhysicalType::Int64), col(PhysicalType::Int64)},
                                         1, source);
  ASSERT_TRUE(tree) << tree.error().detail();
  const std::int64_t wide = std::int64_t{1} << 60;
  auto widen = [&](std::span<const Datum>) -> Result<RunChange> {
    return RunChange{RunChange::Kind::Set, 1, OwnedDatum::integer(wide)};
  };
  CheckedLog small_log;
  std::optional<std::uint64_t> small_hint;
  const auto more = RunFixture::run_of({10, 12, 14, 16});
  // The same state object is passed again. It still holds the stop at row 6, so the checks below
  // also show that a call resets what an earlier one left.
  ASSERT_TRUE(tree->update_sorted(*small.db, small_log, more, small_hint, widen, state));
  EXPECT_EQ(state.consumed, 4u);
  EXPECT_FALSE(state.stopped);
  // Four changes give one record of the whole leaf and no in-place record, so the repack carried
  // all of them and not just the first that did not fit.
  EXPECT_EQ(small_log.kinds, std::vector<std::uint8_t>(1, kind_of(wal::CompactLeaf{})));
  ASSERT_TRUE(tree->check(small.db->pool()));
  for (std::int64_t k = 0; k < 20; ++k) {
    const std::vector<Datum> key = {Datum::integer(k)};
    auto row = tree->point(small.db->pool(), key);
    ASSERT_TRUE(row && row->has_value());
    // The rows outside the run went through the same repack and must keep their value, which
    // equals their key.
    const bool changed = k == 10 || k == 12 || k == 14 || k == 16;
    EXPECT_EQ((**row)[1].view(), Datum::integer(changed ? wide : k)) << k;
  }
  const auto changed_first = RunFixture::run_of({0});
  // The temporary owned row lives until the end of this full expression, so the borrowed key is
  // valid for the whole call.
  auto first_row = f.tree.point(f.fx.db->pool(), datum::borrow_row(datum::own_row(changed_first[0])));
  ASSERT_TRUE(first_row && first_row->has_value());
  EXPECT_EQ((**first_row)[1].view(), Datum::text("w"));

  // An absent first key is skipped.
  const auto absent = RunFixture::run_of({1});
  ASSERT_TRUE(f.tree.update_sorted(*f.fx.db, f.log, absent, hint, answer, state));
  // The absent key is consumed without a change; otherwise a caller looping on the consumed count
  // would never get past it.
  EXPECT_EQ(state.consumed, 1u);
  EXPECT_EQ(state.changed, 0u);
}

TEST(SkipScan, RefusesPrefixLengthsOutsideTheKey) {
  WritingFixture fx(8192);
  IntRows rows(10);
  PagedTree tree = build(fx, nullptr, rows).value();
  // The key has one column, so 1 is the only valid prefix length; 0 and 2 are the nearest values
  // on either side.
  for (std::size_t p : {std::size_t{0}, std::size_t{2}}) {
    auto r = tree.skip_scan(fx.db->pool(), p, [](std::span<const Datum>) -> Result<bool> { return true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(r.error().detail(), "a skip scan over " + std::to_string(p) + " of 1 key columns");
  }
}

// Prefix runs of one row, of about one leaf and of many leaves, so that the
// scan jumps within leaves, peeks at siblings and seeks.
TEST(SkipScan, VisitsEachPrefixOnceAcrossPeeksAndSeeks) {
  WritingFixture fx(8192);
  std::vector<std::vector<Datum>> rows;
  std::vector<std::int64_t> expected;
  // Eleven groups make 13012 rows. The long groups, of 3000 and 9000 rows, are set between groups
  // of one or two, so a jump that lands too far would miss a short group.
  const std::vector<std::int64_t> run_lengths = {1, 1, 5, 400, 1, 3000, 2, 9000, 1, 600, 1};
  for (std::size_t g = 0; g < run_lengths.size(); ++g) {
    expected.push_back(static_cast<std::int64_t>(g) * 10);
    for (std::int64_t i = 0; i < run_lengths[g]; ++i) {
      // The counter in the second column makes each two-column key unique and rising within its
      // group, as the build's sorted input needs. The scan asks for the first column alone.
      rows.push_back({Datum::integer(static_cast<std::int64_t>(g) * 10), Datum::integer(i), Datum::integer(i)});
    }
  }
  RowList source(rows);
  auto tree = PagedTree::bulk_build_rows(
      *fx.db, nullptr, 9, {col(PhysicalType::Int64), col(PhysicalType::Int64), col(PhysicalType::Int64)}, 2, source);
  ASSERT_TRUE(tree) << tree.error().detail();
  ASSERT_GT(tree->leaf_count(), 10u);
  std::vector<std::int64_t> seen;
  auto r = tree->skip_scan(fx.db->pool(), 1, [&](std::span<const Datum> prefix) -> Result<bool> {
    EXPECT_EQ(prefix.size(), 1u);
    seen.push_back(prefix[0].as_integer());
    return true;
  });
  ASSERT_TRUE(r) << r.error().detail();
  // Comparing the whole list catches a skipped group, a group visited twice and a wrong order.
  EXPECT_EQ(seen, expected);
  // Stopping early ends with success.
  seen.clear();
  ASSERT_TRUE(tree->skip_scan(fx.db->pool(), 1, [&](std::span<const Datum> prefix) -> Result<bool> {
    seen.push_back(prefix[0].as_integer());
    // The callback returns true at sizes 1 and 2 and false at 3, so the third prefix is still
    // recorded and nothing after it is.
    return seen.size() < 3;
  }));
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace qv::tree
