// Sorted-run deletes and updates over a leaf that holds sorted rows, delta
// rows and a tombstone: every row a run removes or changes reaches the
// callback and the undo whole and as it was, the run stops at the first key
// the leaf does not hold, and every other row stays.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tree/leaf/read.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"
#include "tree/tree_log.h"

namespace qv::tree {
namespace {

using testing::column_of;
using testing::TreeFixture;

// One undo as the tree handed it over: the first key column and the earlier row, which stays empty
// if the undo came without one.
struct KeptUndo {
  std::int64_t key = 0;
  std::optional<OwnedRow> before;
};

// Keeps the key and earlier row of every undo it is given.
class UndoKeeper final : public TreeLog {
 public:
  // The record itself is dropped. Each call returns a number 8 higher than the last, starting at
  // 8, so the results are distinct and rising.
  Result<std::uint64_t> log(const wal::Record&) override { return next_ += 8; }
  bool is_logging() const override { return true; }
  void expect_undo(std::size_t) override {}
  Result<void> undo(std::uint64_t, std::span<const Datum> key, std::optional<OwnedRow> old_row) override {
    kept.push_back({key[0].as_integer(), std::move(old_row)});
    return {};
  }
  // Here the earlier row is named by its place in a page image and not passed as values. Reading
  // it out at once into an OwnedRow puts it in the same list, in the same form, as rows given to
  // undo(), so the tests need not know which way was taken. A row that cannot be read comes back
  // as an error.
  Result<void> undo_from_page(std::uint64_t, std::span<const Datum> key, SharedImage image, std::uint32_t kind,
                              std::uint32_t index) override {
    QV_TRY(OwnedRow row, leaf::row_from_page(*image, kind, index));
    kept.push_back({key[0].as_integer(), std::move(row)});
    return {};
  }

  std::vector<KeptUndo> kept;

 private:
  std::uint64_t next_ = 0;
};

// The prefix tells where MixedLeaf put the row: "s8" for an even key built as a sorted row, "d3"
// for an odd one put as a delta row. The expected text of a key can thus be worked out without a
// model.
std::string text_of(std::int64_t key) { return (key % 2 == 0 ? "s" : "d") + std::to_string(key); }

std::string text_in(const Datum& d) {
  const ByteSpan bytes = d.bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Even keys 0..5998 built as sorted rows, the odd keys asked for put as
// delta rows of the first leaf, and key 8 deleted (a tombstone).
struct MixedLeaf {
  explicit MixedLeaf(std::vector<std::int64_t> delta_keys = {1, 3, 5}) : deltas(std::move(delta_keys)) {}

  struct Writing : TreeFixture {
    // The write transaction is opened in the constructor so that it is already running when the
    // tree member is built.
    Writing() : TreeFixture(8192) { EXPECT_TRUE(db->begin_write()); }
  } fx;
  std::vector<std::int64_t> deltas;
  std::vector<std::string> texts;
  std::vector<std::vector<Datum>> rows;
  // Must stay below fx, deltas, texts and rows: members are initialised in the order they are
  // declared, and build() uses all four.
  PagedTree tree = build();
  UndoKeeper undo;

  PagedTree build() {
    const std::int64_t n = 3000;
    // The texts are complete before the first Datum is made from one, and nothing is added later,
    // so a view of their bytes is not upset by the vector growing.
    texts.reserve(n);
    for (std::int64_t i = 0; i < n; ++i) texts.push_back(text_of(2 * i));
    for (std::int64_t i = 0; i < n; ++i) rows.push_back({Datum::integer(2 * i), Datum::text(texts[i])});
    RowList source(rows);
    PagedTree built = PagedTree::bulk_build_rows(*fx.db, nullptr, 9,
                                                 {column_of(PhysicalType::Int64), column_of(PhysicalType::Text)}, 1,
                                                 source)
                          .value();
    // The setup writes go to a log of their own, so the undo member holds only what the run under
    // test produces.
    CountingLog quiet;
    for (std::int64_t k : deltas) {
      const std::string text = text_of(k);
      const std::vector<Datum> row = {Datum::integer(k), Datum::text(text)};
      EXPECT_TRUE(built.put(*fx.db, quiet, row));
    }
    // Leaves 3000 + deltas - 1 rows, 3002 with the default keys, and a gap at 8 for the runs to
    // meet.
    const std::vector<Datum> gone = {Datum::integer(8)};
    EXPECT_TRUE(built.delete_key(*fx.db, quiet, gone));
    return built;
  }

  static std::vector<std::vector<Datum>> run_of(std::initializer_list<std::int64_t> keys) {
    std::vector<std::vector<Datum>> out;
    for (std::int64_t k : keys) out.push_back({Datum::integer(k)});
    return out;
  }

  // Gives nullopt for a key the tree does not hold. A failed read gives nullopt too, but is
  // reported first, so a test that expects absence cannot pass on an error.
  std::optional<std::string> text_at(std::int64_t k) {
    const std::vector<Datum> key = {Datum::integer(k)};
    auto row = tree.point(fx.db->pool(), key);
    EXPECT_TRUE(row) << row.error().detail();
    if (!row || !*row) return std::nullopt;
    return text_in((**row)[1].view());
  }
};

// Undos must come in the order of the run's keys, one for each. The sizes are asserted before
// indexing; a failed ASSERT leaves only this helper, and the calling test carries on.
void expect_rows_as_they_were(const std::vector<KeptUndo>& kept, const std::vector<std::int64_t>& keys) {
  ASSERT_EQ(kept.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(kept[i].key, keys[i]) << i;
    ASSERT_TRUE(kept[i].before) << keys[i];
    ASSERT_EQ(kept[i].before->size(), 2u) << keys[i];
    EXPECT_EQ((*kept[i].before)[0].view(), Datum::integer(keys[i]));
    EXPECT_EQ(text_in((*kept[i].before)[1].view()), text_of(keys[i]));
  }
}

// Runs the same delete with and without delta rows, and with and without values for the callback.
// The undo must hold whole rows in all four cases, whatever the callback was given.
TEST(SortedRunRows, DeleteHandsEachRowWholeToCallbackAndUndo) {
  struct Case {
    std::vector<std::int64_t> deltas;
    bool want_values;
    std::vector<std::int64_t> removed;
  };
  // With delta rows the keys are found among them too; the tombstoned 8
  // ends the run's first leaf call.
  const std::vector<Case> cases = {
      {{1, 3, 5}, true, {0, 1, 2, 3, 4, 5, 6}},
      {{1, 3, 5}, false, {0, 1, 2, 3, 4, 5, 6}},
      {{}, true, {0, 2, 4, 6}},
      {{}, false, {0, 2, 4, 6}},
  };
  for (const Case& c : cases) {
    const bool want_values = c.want_values;
    SCOPED_TRACE(::testing::Message() << c.deltas.size() << " delta rows, values " << want_values);
    MixedLeaf f(c.deltas);
    const std::uint64_t before = f.tree.row_count();
    std::vector<std::vector<std::string>> seen;  // each row's values as text, the key written out
    const DeleteCallback collect = [&](std::span<const Datum> old) -> Result<void> {
      std::vector<std::string> row;
      // When no values are wanted the span is expected to be empty. An empty row is still pushed,
      // so seen counts the calls either way.
      for (const Datum& d : old) row.push_back(d.is_integer() ? std::to_string(d.as_integer()) : text_in(d));
      seen.push_back(std::move(row));
      return {};
    };
    std::vector<std::vector<Datum>> run;
    for (std::int64_t k : c.removed) run.push_back({Datum::integer(k)});
    // Key 8 is gone already and must end the run. Key 10 is held, so finding it afterwards shows
    // that the run stopped at 8 and did not just skip it.
    for (std::int64_t k : {8, 10}) run.push_back({Datum::integer(k)});
    std::optional<std::uint64_t> hint;
    auto taken = f.tree.delete_sorted(*f.fx.db, f.undo, run, hint, collect, want_values);
    ASSERT_TRUE(taken) << taken.error().detail();
    const std::vector<std::int64_t>& removed = c.removed;
    // A single call is made, and the count it returns leaves out key 8: 7 with delta rows, 4
    // without.
    EXPECT_EQ(*taken, removed.size());
    expect_rows_as_they_were(f.undo.kept, removed);
    ASSERT_EQ(seen.size(), removed.size());
    for (std::size_t i = 0; i < removed.size(); ++i) {
      if (!want_values) {
        EXPECT_TRUE(seen[i].empty());
        continue;
      }
      EXPECT_EQ(seen[i], (std::vector<std::string>{std::to_string(removed[i]), text_of(removed[i])}));
    }
    for (std::int64_t k : removed) EXPECT_FALSE(f.text_at(k)) << k;
    EXPECT_FALSE(f.text_at(8));
    EXPECT_EQ(f.text_at(10), text_of(10));
    // Both layouts end at the same count: 3002 - 7 with the three delta rows, 2999 - 4 without.
    EXPECT_EQ(f.tree.row_count(), before - removed.size());
    ASSERT_TRUE(f.tree.check(f.fx.db->pool()));
  }
}

// The run crosses between sorted and delta rows at every key from 0 to 6. The callback must see
// the old text each time, even though earlier rows of the same run have already been given new
// ones.
TEST(SortedRunRows, UpdateReadsEachRowAsItWasAcrossSortedAndDeltaRows) {
  MixedLeaf f;
  std::vector<std::string> old_texts;
  const UpdateCallback change = [&](std::span<const Datum> old) -> Result<RunChange> {
    old_texts.push_back(text_in(old[1]));
    // The new text is made from the key in old[0], so a callback handed the wrong row would leave
    // a text that fails the check by key below.
    return RunChange{RunChange::Kind::Set, 1, OwnedDatum::text("new" + std::to_string(old[0].as_integer()))};
  };
  const auto run = MixedLeaf::run_of({0, 1, 2, 3, 4, 5, 6, 8, 10});
  std::optional<std::uint64_t> hint;
  UpdateState state;
  ASSERT_TRUE(f.tree.update_sorted(*f.fx.db, f.undo, run, hint, change, state));
  const std::vector<std::int64_t> changed = {0, 1, 2, 3, 4, 5, 6};
  // Consumed and changed agree at 7 because each key before 8 is held and gets a Set. Ending at a
  // key that is not held leaves stopped false.
  EXPECT_EQ(state.consumed, changed.size());
  EXPECT_EQ(state.changed, changed.size());
  EXPECT_FALSE(state.stopped);
  std::vector<std::string> expected;
  for (std::int64_t k : changed) expected.push_back(text_of(k));
  EXPECT_EQ(old_texts, expected);
  // The undo must still give "s0", "d1" and so on, while the tree itself now reads "new0", "new1".
  expect_rows_as_they_were(f.undo.kept, changed);
  for (std::int64_t k : changed) EXPECT_EQ(f.text_at(k), "new" + std::to_string(k)) << k;
  EXPECT_FALSE(f.text_at(8));
  EXPECT_EQ(f.text_at(10), text_of(10));
  ASSERT_TRUE(f.tree.check(f.fx.db->pool()));
}

}  // namespace
}  // namespace qv::tree
