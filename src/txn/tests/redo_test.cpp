// Replaying the row records a tree wrote, onto the pages as they were before
// each write, must give the pages the write path installed.

#include "txn/redo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pool/interior.h"
#include "pool/page.h"
#include "tree/split_log.h"
#include "tree/testing/tree_fixture.h"
#include "txn/testing/tree_redo.h"
#include "txn/tree_redo.h"
#include "wal/record.h"

namespace qv::txn {
namespace {

using tree::ColumnSpec;
using tree::Datum;
using tree::testing::TreeFixture;

// The id the logged records and the replaying TreeRows share; a record naming another id, such as
// 77 below, is refused because no layout was registered for it.
constexpr std::uint64_t kTree = 9;

// Keeps every record the tree hands over, encoded, numbered 1000, 1008, ...
class RecordingLog final : public tree::TreeLog {
 public:
  // The counter is raised before use, so the first record gets lsn 1008 and the next 1016. The
  // number returned to the tree is the one encoded in the stored copy, so page stamps and records
  // can be compared on replay. If encoding fails, the number is spent and nothing is stored.
  Result<std::uint64_t> log(const wal::Record& record) override {
    next_ += 8;
    wal::Record copy = record;
    copy.lsn = next_;
    ByteVec bytes;
    QV_TRY_VOID(copy.encode(bytes));
    records.push_back(std::move(bytes));
    return next_;
  }
  // Undo calls are accepted and dropped, since the harness only replays forwards.
  bool is_logging() const override { return false; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const Datum>, std::optional<tree::OwnedRow>) override { return {}; }
  Result<void> undo_from_page(std::uint64_t, std::span<const Datum>, tree::SharedImage, std::uint32_t,
                              std::uint32_t) override {
    return {};
  }
  // Encoded records in the order the tree logged them. The list grows over the whole test, and
  // Harness::check replays just its newest part.
  std::vector<ByteVec> records;

 private:
  std::uint64_t next_ = 1000;
};

// Answers 0 when the page cannot be fetched or its lsn cannot be read, so a 0 alone does not prove
// that the page exists.
std::uint64_t stamp_of(pool::Database& db, std::uint64_t page) {
  auto guard = db.pool().fetch(page);
  if (!guard) return 0;
  auto lsn = pool::page::lsn_of(guard->bytes());
  return lsn ? *lsn : 0;
}

// Copies the bytes out, so the image outlives the page guard and later writes to the page do not
// change it.
std::optional<ByteVec> page_bytes(pool::Database& db, std::uint64_t page) {
  auto guard = db.pool().fetch(page);
  if (!guard) return std::nullopt;
  return ByteVec(guard->bytes().begin(), guard->bytes().end());
}

// What recovery does with one record: the page-lsn rule, then images
// installed directly and row changes handed to the replay target.
// Answers how many records were applied.
Result<int> apply(pool::Database& db, RowRedo& rows, const wal::Record& r) {
  // The flags come from the pages as they are now, so this must run just before the redo, one
  // record at a time. A result of 0 means either that no page needed the record or that its kind
  // is one TreeRedo does not count as applied.
  TreeRedo target(db, rows);
  const std::vector<bool> needs = target.needs_of(r);
  if (std::find(needs.begin(), needs.end(), true) == needs.end()) return 0;
  QV_TRY_VOID(target.redo(r, needs));
  return TreeRedo::applies(r) ? 1 : 0;
}

std::vector<ColumnSpec> layout3() { return testing::key_number_text_layout(); }

std::vector<Datum> row_of(std::int64_t k, std::int64_t n, std::string_view text) {
  return {Datum::integer(k), Datum::integer(n), Datum::text(text)};
}

// The tree and the replay side work on the same database: the tree writes pages and logs through
// RecordingLog, then TreeRows changes those same pages from the records. Both must be given the
// same tree id, layout and key column count.
struct Harness {
  TreeFixture fx{8192};
  tree::PagedTree tree = fx.empty_tree(layout3(), 1, kTree);
  RecordingLog log;
  TreeRows rows = TreeRows().with_tree(kTree, layout3(), 1);
  // Records applied per kind, counted in the first replay only; the test reads it at the end to
  // see that the kinds it cares about really occurred.
  std::map<std::uint8_t, int> kinds_replayed;

  // Runs one write, puts back the pages its records name as they were before
  // it, replays its records and compares with what the write installed; then
  // replays them again, which the page stamps must skip.
  template <class Write>
  void check(Write write) {
    // Marks where this write's records begin; replaying earlier ones too would find their pages
    // already stamped.
    const std::size_t first = log.records.size();
    std::map<std::uint64_t, ByteVec> before;
    // Which pages the write will touch is known only from the records it logs, so every page that
    // can be fetched is copied beforehand.
    for (std::uint64_t p = 0; p < fx.db->page_count(); ++p)
      if (auto b = page_bytes(*fx.db, p)) before[p] = *b;
    write();
    std::vector<wal::Record> records;
    std::map<std::uint64_t, ByteVec> after;
    for (std::size_t i = first; i < log.records.size(); ++i) {
      auto r = wal::Record::decode(log.records[i]);
      ASSERT_TRUE(r && *r) << "record " << i;
      const wal::RecordPages pages = (*r)->pages();
      // Taken once the whole write is over, so a page named by several records has a single
      // expected image, the final one.
      for (std::size_t j = 0; j < pages.count; ++j) after[pages.pages[j]] = *page_bytes(*fx.db, pages.pages[j]);
      records.push_back(**r);
    }
    // A page the write allocated has no earlier image and starts as zeros, so replay has to build
    // it from the records alone.
    for (const auto& [p, image] : after)
      ASSERT_TRUE(fx.db->install(p, before.contains(p) ? before[p] : ByteVec(fx.db->page_size(), 0)));
    // Log order matters: when one write logs several records for a page, each later one expects
    // the page as the earlier one left it.
    for (const wal::Record& r : records) {
      auto n = apply(*fx.db, rows, r);
      ASSERT_TRUE(n) << n.error().detail();
      // PageWritten pages are in the file already; nothing replays them.
      if (!std::holds_alternative<wal::PageWritten>(r.body)) {
        EXPECT_EQ(*n, 1) << "kind " << int(r.kind()) << " at lsn " << r.lsn;
      }
      kinds_replayed[r.kind()] += *n;
    }
    for (const auto& [p, image] : after) expect_same(p, image);
    for (const wal::Record& r : records) {
      auto n = apply(*fx.db, rows, r);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 0) << "kind " << int(r.kind()) << " replayed past the page stamp";
    }
    // Compared again because a second replay could change bytes and still report 0.
    for (const auto& [p, image] : after) expect_same(p, image);
  }

  // Every page byte for byte, with child references read as page numbers:
  // the pool may hold a parent's references swizzled to frames in memory.
  void expect_same(std::uint64_t p, const ByteVec& image) {
    EXPECT_EQ(as_stored(*page_bytes(*fx.db, p)), as_stored(image)) << "page " << p;
  }

  // Works on its own copy, so neither the pool's page nor the expected image changes. Leaves pass
  // through here too, so the offset lookup has to succeed for them as well.
  ByteVec as_stored(ByteVec page) {
    auto offsets = pool::interior::swip_offsets_of(page);
    EXPECT_TRUE(offsets);
    if (!offsets) return page;
    for (std::size_t at : *offsets) {
      auto swip = pool::page::read_u64(page, at);
      if (!swip) {
        ADD_FAILURE() << "unreadable child reference at " << at;
        return page;
      }
      auto child = fx.db->pool().page_of_swip(*swip);
      if (!child) {
        ADD_FAILURE() << "child reference " << *swip << " names no page";
        return page;
      }
      // Both sides are brought to one form: a reference to page 7 becomes 7 * 2 + 1 = 15, whether
      // it was held as a page number or as a frame.
      EXPECT_TRUE(pool::interior::write_swip(page, at, *child * 2 + 1));
    }
    return page;
  }
};


TEST(RowRedo, ReplayReproducesEveryWriteOfTheTree) {
  Harness h;
  auto& db = *h.fx.db;
  const std::string pad(60, 'x');
  for (std::int64_t i = 0; i < 400; ++i) {
    // 37 and 400 share no factor, so each key from 0 to 399 comes up once, in scattered order: 0,
    // 37, 74, and at i = 11, 407 % 400 = 7. Inserts therefore land between existing rows and not
    // just at the right edge.
    const std::int64_t k = (i * 37) % 400;
    h.check([&] { ASSERT_TRUE(h.tree.put(db, h.log, row_of(k, i, pad + std::to_string(i)))); });
  }
  for (std::int64_t k = 0; k < 400; k += 3) {
    const std::vector<Datum> key{Datum::integer(k)};
    h.check([&] { ASSERT_TRUE(h.tree.delete_key(db, h.log, key)); });
  }
  for (std::int64_t k = 1; k < 400; k += 5) {
    const std::vector<Datum> key{Datum::integer(k)};
    auto old = h.tree.point(db.pool(), key);
    ASSERT_TRUE(old);
    // Keys such as 6 and 21 are multiples of 3 and were deleted above.
    if (!*old) continue;
    const std::int64_t n = (**old)[1].view().as_integer();
    h.check([&] {
      // Flipping the lowest bit always gives a different number, 4 to 5 or 5 to 4, so the update
      // is never a no-op.
      auto done = h.tree.update_in_place(db, h.log, key, 1, Datum::integer(n ^ 1));
      ASSERT_TRUE(done) << done.error().detail();
    });
  }
  // Key 2 still exists and is replaced by a longer text (125 characters against at most 63), while
  // key 6 was deleted and is inserted anew.
  for (std::int64_t k = 2; k < 400; k += 4) {
    h.check([&] { ASSERT_TRUE(h.tree.put(db, h.log, row_of(k, 7, pad + pad + "again"))); });
  }
  ASSERT_TRUE(h.tree.check(db.pool()));
  // Kinds are read from default-built records, so the test holds no copy of their numbers.
  const std::uint8_t insert = wal::Record{wal::InsertRow{}}.kind();
  const std::uint8_t update = wal::Record{wal::UpdateInPlace{}}.kind();
  const std::uint8_t compact = wal::Record{wal::CompactLeaf{}}.kind();
  const std::uint8_t split = wal::Record{wal::SplitLeaf{}}.kind();
  // Without this the comparisons could pass although one of these kinds was never logged.
  for (std::uint8_t k : {insert, update, compact, split}) EXPECT_GT(h.kinds_replayed[k], 0) << "kind " << int(k);
}

// A leaf of sorted rows 10, 20, 30 on a page of its own.
struct LeafFixture {
  TreeFixture fx{8192};
  std::uint64_t page = 0;
  TreeRows rows = TreeRows().with_tree(kTree, layout3(), 1);

  // Encodes the leaf and installs it directly, past the tree and the log, so row positions are
  // known: 10 is sorted row 0, 20 is row 1 and 30 is row 2.
  LeafFixture() {
    auto p = fx.db->allocate(1);
    EXPECT_TRUE(p);
    page = *p;
    auto builder = tree::LeafBuilder::make(8192, kTree, layout3(), 1);
    EXPECT_TRUE(builder);
    const std::vector<std::vector<Datum>> sorted{row_of(10, 1, "a"), row_of(20, 2, "b"), row_of(30, 3, "c")};
    const tree::RowList source(sorted);
    auto image = builder->encode_rows(source, 0, sorted.size(), nullptr);
    EXPECT_TRUE(image);
    EXPECT_TRUE(fx.db->install(page, *image));
  }
  // Reads the page afresh on each call. Keep no result across calls, since the next one overwrites
  // the buffer it was parsed from.
  tree::LeafRef leaf() {
    last = *page_bytes(*fx.db, page);
    return *tree::LeafRef::parse(last);
  }
  ByteVec last;
};

// Joins the encoded values with nothing between them. The tests pass a key for deletes, a full row
// for inserts and a single value for the new column of an update.
ByteVec tagged(std::span<const Datum> datums) {
  ByteVec out;
  for (const Datum& d : datums) d.encode_tagged(out);
  return out;
}

TEST(RowRedo, RowChangesOnOneLeaf) {
  LeafFixture f;
  auto& db = *f.fx.db;
  const ByteVec absent = tagged(std::vector<Datum>{Datum::integer(15)});
  // Deleting a key the leaf does not hold succeeds and still moves the stamp to 50, with all three
  // rows left alive.
  ASSERT_TRUE(f.rows.delete_row(db, kTree, f.page, absent, 50));
  EXPECT_EQ(stamp_of(db, f.page), 50u);
  EXPECT_EQ(*f.leaf().live_rows(), 3u);

  // Twice the same insert leaves one delta row with the logged bytes.
  const ByteVec fresh = tagged(row_of(25, 9, "new"));
  ASSERT_TRUE(f.rows.insert_row(db, kTree, f.page, fresh, 60));
  ASSERT_TRUE(f.rows.insert_row(db, kTree, f.page, fresh, 61));
  EXPECT_EQ(f.leaf().delta_count(), 1u);
  EXPECT_EQ(*f.leaf().live_rows(), 4u);
  EXPECT_EQ(stamp_of(db, f.page), 61u);

  // An insert over a live sorted row tombstones it and adds a delta row.
  ASSERT_TRUE(f.rows.insert_row(db, kTree, f.page, tagged(row_of(20, 7, "over")), 62));
  EXPECT_TRUE(*f.leaf().is_tombstoned(1));
  EXPECT_EQ(f.leaf().delta_count(), 2u);

  // Deletes remove a delta row and tombstone a sorted one.
  ASSERT_TRUE(f.rows.delete_row(db, kTree, f.page, tagged(std::vector<Datum>{Datum::integer(25)}), 63));
  ASSERT_TRUE(f.rows.delete_row(db, kTree, f.page, tagged(std::vector<Datum>{Datum::integer(30)}), 64));
  // Key 25 was a delta row and is gone, leaving the delta version of 20; key 30 is sorted row 2
  // and keeps its place as a tombstone.
  EXPECT_EQ(f.leaf().delta_count(), 1u);
  EXPECT_TRUE(*f.leaf().is_tombstoned(2));

  ASSERT_TRUE(f.rows.update_in_place(db, kTree, f.page, tagged(std::vector<Datum>{Datum::integer(10)}), 1,
                                     tagged(std::vector<Datum>{Datum::integer(2)}), 65));
  EXPECT_EQ(f.leaf().value(0, 1)->as_integer(), 2);

  // The compaction keeps the live rows 10 and 20 (the delta one) as sorted rows.
  ASSERT_TRUE(f.rows.compact_leaf(db, kTree, f.page, 66, 0));
  EXPECT_EQ(f.leaf().rows(), 2u);
  EXPECT_EQ(f.leaf().delta_count(), 0u);
  // The 7 comes from the insert at lsn 62, which shows that the delta version of key 20 survived
  // and not the tombstoned one holding 2.
  EXPECT_EQ(f.leaf().value(1, 1)->as_integer(), 7);
  EXPECT_EQ(stamp_of(db, f.page), 66u);
}

TEST(RowRedo, RefusalsLeaveThePageUnstamped) {
  LeafFixture f;
  auto& db = *f.fx.db;
  const ByteVec key = tagged(std::vector<Datum>{Datum::integer(20)});
  const ByteVec bad_tag{9};
  const ByteVec out_of_line{5, 0, 0};
  const ByteVec truncated{1, 0, 0};
  SplitLeafRedo split{};
  split.tree = kTree;
  split.left = f.page;
  // The left side is to be redone yet keeps no rows, which contradicts the live rows in the leaf.
  split.kept_left = 0;
  split.lsn = 90;
  split.redo_left = 1;
  SplitLeafRedo rows_cut = split;
  rows_cut.redo_left = 0;
  rows_cut.redo_right = 1;
  rows_cut.right = f.page;
  const ByteVec short_rows{2, 0, 0, 0, 1, 0, 0, 0, 0};
  rows_cut.right_rows = short_rows;
  const std::uint64_t meta = 0;
  struct Case {
    const char* name;
    std::function<Result<void>()> run;
    std::int32_t code;
    // Left empty where only the error code is compared.
    std::string text;
  };
  // The lambdas run in the loop further down, after key 25 has been inserted at lsn 80. That is
  // why the split message expects 4 live rows (10, 20, 25, 30) and a stamp of 80. The unknown tree
  // case also names a page far past the file, yet expects the complaint about the tree.
  const std::vector<Case> cases{
      {"unknown tree", [&] { return f.rows.delete_row(db, 77, 1u << 30, key, 90); }, code::kMisuse,
       "the log names tree 77, which this recovery was not told the shape of"},
      {"bad key tag", [&] { return f.rows.delete_row(db, kTree, f.page, bad_tag, 90); }, code::kCorrupt, ""},
      {"truncated key", [&] { return f.rows.insert_row(db, kTree, f.page, truncated, 90); }, code::kCorrupt, ""},
      {"out-of-line update",
       [&] { return f.rows.update_in_place(db, kTree, f.page, key, 1, out_of_line, 90); }, code::kCorrupt, ""},
      {"not a leaf", [&] { return f.rows.insert_row(db, kTree, meta, tagged(row_of(1, 1, "x")), 90); },
       code::kCorrupt, ""},
      {"update of a delta-only key",
       [&] {
         return f.rows.update_in_place(db, kTree, f.page, tagged(std::vector<Datum>{Datum::integer(25)}), 1,
                                       tagged(std::vector<Datum>{Datum::integer(3)}), 90);
       },
       code::kCorrupt, "replaying UpdateInPlace at 90 found no sorted row in leaf " + std::to_string(f.page)},
      {"split keeping nothing", [&] { return f.rows.split_leaf(db, split); }, code::kCorrupt,
       "replaying a split of leaf " + std::to_string(f.page) +
           " at lsn 90 found 4 live rows where the split kept 0 on the left; it was written against a page "
           "stamped 0 and this one is stamped 80"},
      {"split rows cut short", [&] { return f.rows.split_leaf(db, rows_cut); }, code::kCorrupt, ""},
  };
  // Key 25 exists only as a delta row, which the update case needs in order to find no sorted row.
  ASSERT_TRUE(f.rows.insert_row(db, kTree, f.page, tagged(row_of(25, 1, "d")), 80));
  for (const Case& c : cases) {
    const std::uint64_t before = stamp_of(db, f.page);
    const Result<void> r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().extended_code, c.code) << c.name << ": " << r.error().detail();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().detail(), c.text) << c.name;
    }
    // The cases pass lsn 90, so a stamp still at 80 shows the refused record was not marked as
    // applied; otherwise a later replay would skip it.
    EXPECT_EQ(stamp_of(db, f.page), before) << c.name;
  }
}

TEST(RowRedo, RefuseRowsNamesTheRecord) {
  TreeFixture fx{8192};
  RefuseRows refuse;
  const ByteVec none;
  SplitLeafRedo split{};
  split.left = 4;
  auto& db = *fx.db;
  // Unlike the cases above, these calls run while the list is being built. The expected texts name
  // the record kind and page 4, which this test never allocates.
  const std::vector<std::pair<Result<void>, std::string>> cases{
      {refuse.delete_row(db, 1, 4, none, 1), "a DeleteRow record for page 4 needs a tree to apply into"},
      {refuse.insert_row(db, 1, 4, none, 1), "an InsertRow record for page 4 needs a tree to apply into"},
      {refuse.split_leaf(db, split), "a SplitLeaf record for page 4 needs a tree to repack it"},
      {refuse.compact_leaf(db, 1, 4, 1, 0), "a CompactLeaf record for page 4 needs a tree to repack it"},
      {refuse.update_in_place(db, 1, 4, none, 0, none, 1),
       "an UpdateInPlace record for page 4 needs a tree to apply into"},
  };
  for (const auto& [r, text] : cases) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().extended_code, code::kMisuse);
    EXPECT_EQ(r.error().detail(), text);
  }
}

}  // namespace
}  // namespace qv::txn
