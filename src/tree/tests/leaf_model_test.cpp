// Random in-place changes of one leaf (delta inserts, replacements,
// tombstones, delta removals, slot updates, splices and rebuilds) against a
// sorted model, with the integrity check after every step.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>

#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"
#include "tree/leaf/splice.h"
#include "tree/mutate.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

// The expected content of the leaf: std::map keeps keys unique and ascending, which is the order
// expect_same demands of the leaf's live rows.
struct Model {
  // Key column to the pair of text column 1 and integer column 2.
  std::map<std::int64_t, std::pair<std::string, std::int64_t>> rows;
};

// Integrity is checked first, then the row count, then the rows. The ASSERT macros return from
// this helper alone, so the caller has to wrap the call to stop the test too.
void expect_same(const LeafRef& leaf, const Model& model, int step) {
  auto checked = leaf.integrity();
  ASSERT_TRUE(checked) << "step " << step << ": " << detail_of(checked);
  auto live = leaf.live();
  ASSERT_TRUE(live) << detail_of(live);
  // This must stay ahead of the loop, which indexes the live rows by the model's size without a
  // bounds check.
  ASSERT_EQ(live->size(), model.rows.size()) << "step " << step;
  auto count = leaf.live_count();
  ASSERT_EQ(*count, model.rows.size()) << "step " << step;
  std::size_t i = 0;
  for (const auto& [key, value] : model.rows) {
    const Row& r = (*live)[i++];
    ASSERT_EQ(r[0], Datum::integer(key)) << "step " << step;
    ASSERT_EQ(r[1], Datum::text(value.first)) << "step " << step << " key " << key;
    ASSERT_EQ(r[2], Datum::integer(value.second)) << "step " << step << " key " << key;
  }
}

TEST(LeafModel, RandomChangesKeepTheLeafSoundAndItsRowsRight) {
  // Fixed so that a failing trial and step can be run again.
  const std::uint64_t seed = 1234567;
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text, PT::Int64}), 1, 8192);
  std::map<std::string, int> applied;
  for (int trial = 0; trial < 10; ++trial) {
    Model model;
    Table t;
    // Gaps of 1 to 3 leave keys unused below 120, and probes go up to 139, so later steps meet
    // keys that are absent between rows as well as past the last one.
    for (std::int64_t k = 0; k < 120; k += 1 + static_cast<std::int64_t>(rng() % 3)) {
      const std::string v(rng() % 12, static_cast<char>('a' + rng() % 26));
      const std::int64_t n = static_cast<std::int64_t>(rng() % 200);
      model.rows[k] = {v, n};
      t.rows.push_back({OwnedDatum::integer(k), OwnedDatum::text(v), OwnedDatum::integer(n)});
    }
    ByteVec page = build(b, t);
    for (int step = 0; step < 400; ++step) {
      // Made anew at every step, because a splice or rebuild assigns a whole new image to the
      // page.
      auto mut = LeafMut::make(page);
      ASSERT_TRUE(mut) << detail_of(mut);
      const LeafRef leaf = parse(page);
      const std::int64_t key = static_cast<std::int64_t>(rng() % 140);
      const Datum probe[] = {Datum::integer(key)};
      // Found before any change, as each branch below uses the kind and index to pick what to
      // remove, mark or update.
      auto where = leaf.locate_slot(probe, 1, 1);
      ASSERT_TRUE(where) << detail_of(where);
      const int op = static_cast<int>(rng() % 10);
      if (op < 4) {  // put: insert or replace
        const std::string v(rng() % 30, static_cast<char>('A' + rng() % 26));
        // The shift halves the full 64-bit range, giving values from -2^62 to 2^62 - 1, far
        // outside the 0 to 199 that the sorted rows were built with.
        const std::int64_t n = static_cast<std::int64_t>(rng()) >> 1;
        const Datum row[] = {Datum::integer(key), Datum::text(v), Datum::integer(n)};
        ByteVec payload;
        for (const Datum& d : row) d.encode_tagged(payload);
        // Asked before the old version of the row goes away. If the insert were refused after
        // that, the leaf would have lost a row that the model still holds.
        auto room = mut->room_for(payload.size());
        ASSERT_TRUE(room);
        if (!*room) continue;
        if (where->kind == Location::Kind::Delta) {
          ASSERT_TRUE(mut->remove_delta(where->index));
        }
        if (where->kind == Location::Kind::Sorted) {
          // Room was confirmed above, so a refusal is a failure here, while the delete branch
          // accepts one.
          ASSERT_EQ(*mut->set_tombstone(where->index), true);
        }
        auto inserted = mut->insert_delta(3, row);
        ASSERT_TRUE(inserted) << detail_of(inserted);
        ASSERT_TRUE(*inserted) << "step " << step;
        model.rows[key] = {v, n};
        ++applied[where->kind == Location::Kind::Absent ? "insert" : "replace"];
      } else if (op < 6) {  // delete
        // An absent key takes neither branch, is not counted, and erases nothing from the model;
        // the check at the end of the step then shows that the leaf did not change.
        if (where->kind == Location::Kind::Delta) {
          ASSERT_TRUE(mut->remove_delta(where->index));
        }
        if (where->kind == Location::Kind::Sorted) {
          auto marked = mut->set_tombstone(where->index);
          ASSERT_TRUE(marked);
          // An unmarked row is still live, so the model must keep it as well.
          if (!*marked) continue;
        }
        if (where->kind != Location::Kind::Absent) ++applied["delete"];
        model.rows.erase(key);
      } else if (op < 8) {  // update a sorted row's slot in place
        if (where->kind != Location::Kind::Sorted) continue;
        // Column 0 is left out: it is the key, and changing it in place could break the order of
        // the sorted rows.
        const std::size_t column = rng() % 2 ? 1 : 2;
        const std::string v(rng() % 20, static_cast<char>('0' + rng() % 10));
        const Datum value = column == 1 ? Datum::text(v) : Datum::integer(static_cast<std::int64_t>(rng() % 300));
        // The prediction has to be taken before the write, since afterwards it would be judging a
        // changed page. Both must agree, whether the answer is yes or no.
        auto would = mutate::would_update_slot(page, column, where->index, value);
        ASSERT_TRUE(would) << detail_of(would);
        auto wrote = mut->update_slot(column, where->index, value);
        ASSERT_TRUE(wrote) << detail_of(wrote);
        ASSERT_EQ(*would, *wrote);
        if (!*wrote) continue;
        if (column == 1) model.rows[key].first = v;
        if (column == 2) model.rows[key].second = value.as_integer();
        ++applied["update"];
      } else if (op == 8) {  // splice, compared with a full rebuild
        auto order = leaf.live_order();
        ASSERT_TRUE(order);
        auto spliced = leaf::splice::splice_image(leaf, *order, 8192, 0.95);
        // The outer result reports an error, which fails the test; an empty inner value means that
        // the splice declined, which is allowed.
        ASSERT_TRUE(spliced) << detail_of(spliced);
        auto rows = leaf.live();
        const std::vector<OwnedRow> kept = owned(*rows);
        const OwnedRowList src(kept);
        auto rebuilt = b.pack_all_rows(src, 1.0);
        ASSERT_TRUE(rebuilt);
        if (spliced->has_value()) {
          const LeafRef s = parse(**spliced);
          ASSERT_TRUE(s.integrity()) << detail_of(s.integrity());
          // A splice folds the delta rows in and drops the tombstoned ones, so neither may remain,
          // and its counter goes up by exactly one.
          ASSERT_EQ(s.delta_count(), 0);
          ASSERT_FALSE(s.has_flag(leaf_flag::kTombstones));
          ASSERT_EQ(leaf::splice::splices_of(s), leaf::splice::splices_of(leaf) + 1);
          ASSERT_EQ(owned(*s.live()), kept);
          if (rebuilt->has_value()) {
            ASSERT_EQ(owned(*parse(**rebuilt).live()), kept);
          }
          // Later steps go on from the spliced image, so in-place changes and further splices are
          // also tried on a leaf that was not freshly built.
          page = **spliced;
          ++applied["splice"];
        } else if (rebuilt->has_value()) {
          page = **rebuilt;
        }
      } else {  // rebuild when the leaf asks for it
        auto wants = leaf.wants_compaction();
        ASSERT_TRUE(wants);
        // A leaf that wants compaction is rebuilt at once; otherwise about one draw in four
        // (remainder 0) rebuilds anyway.
        if (!*wants && rng() % 4) continue;
        const std::vector<OwnedRow> kept = owned(*leaf.live());
        const OwnedRowList src(kept);
        auto rebuilt = b.pack_all_rows(src, 1.0);
        ASSERT_TRUE(rebuilt && rebuilt->has_value());
        page = **rebuilt;
        ++applied["rebuild"];
      }
      // Turns a fatal failure inside the helper into the end of the test, so that later steps do
      // not run on a leaf already known to be wrong. Steps that left through continue do not reach
      // it.
      ASSERT_NO_FATAL_FAILURE(expect_same(parse(page), model, step)) << "trial " << trial;
    }
  }
  for (const auto& [op, n] : applied) std::cout << op << " " << n << "\n";
  // Splices may decline and puts may lack room, so these guard against a run that passes without
  // having exercised either path.
  EXPECT_GT(applied["splice"], 0);
  EXPECT_GT(applied["replace"], 0);
}

TEST(LeafSplice, DeclinesWhatItMustNotSplice) {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text}));
  Table t;
  for (int k = 0; k < 10; ++k) t.rows.push_back({OwnedDatum::integer(k), OwnedDatum::text("v")});
  ByteVec page = build(b, t);
  // Three splices in a row, then none.
  for (int i = 1; i <= 4; ++i) {
    const LeafRef leaf = parse(page);
    auto order = leaf.live_order();
    auto image = leaf::splice::splice_image(leaf, *order, 8192, 0.95);
    ASSERT_TRUE(image);
    // The image is tested for being empty, not for an error: declining is a normal outcome.
    if (i == 4) {
      EXPECT_FALSE(image->has_value());
      break;
    }
    ASSERT_TRUE(image->has_value());
    EXPECT_EQ(leaf::splice::splices_of(parse(**image)), i);
    EXPECT_EQ(parse(**image).max_cts(), 0u);
    // Each image feeds the next round, which is what makes the counter climb 1, 2, 3; splicing the
    // first page again would give 1 every time.
    page = **image;
  }
  // A delta integer that does not fit the column's width and base.
  ByteVec fresh = build(b, t);
  auto mut = LeafMut::make(fresh);
  const Datum wide[] = {Datum::integer(1) , Datum::text("w")};
  // Key 1 sits in sorted row 1, which is tombstoned before its replacement goes into the delta
  // area, so the key is live once.
  ASSERT_TRUE(*mut->set_tombstone(1));
  ASSERT_TRUE(*mut->insert_delta(2, wide));
  // The sorted keys are 0 to 9, so 100000 is the value that is too far away for the column.
  const Datum big[] = {Datum::integer(100000), Datum::text("w")};
  ASSERT_TRUE(*mut->insert_delta(2, big));
  const LeafRef leaf = parse(fresh);
  auto order = leaf.live_order();
  EXPECT_FALSE(leaf::splice::splice_image(leaf, *order, 8192, 0.95)->has_value());
  EXPECT_FALSE(leaf::splice::splice_image(leaf, *order, 4096, 0.95)->has_value());
  // Out-of-line values are never spliced.
  ByteVec flagged = build(b, t);
  // The same ten rows were spliced in the first round above, so the mark alone is what makes this
  // leaf decline.
  ASSERT_TRUE(LeafMut::make(flagged)->mark_extents());
  const LeafRef marked = parse(flagged);
  EXPECT_FALSE(leaf::splice::splice_image(marked, *marked.live_order(), 8192, 0.95)->has_value());
}

}  // namespace
}  // namespace qv::tree
