// Leaf scans against a model: a tree after random puts, deletes and in-place
// updates (so leaves hold delta rows, tombstones and out-of-line values)
// must scan to exactly the rows of a std::map, in key order, and probe to
// the row under each key.
#include "exec/scan/scan.h"
#include "exec/scan/leaf_vectors.h"
#include "exec/scan/memory_scan.h"
#include "exec/scan/memory_skip_scan.h"
#include "exec/scan/point_probe.h"
#include "exec/scan/span_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>

#include "exec/sort/row.h"
#include "tree/testing/tree_fixture.h"

namespace qv::exec {
namespace {

// Sink that gathers the rows of each batch it is given, so that a scan's output can be compared
// with the model as one list.
struct Keep final : ops::collect::Sink {
  RowSet rows;
  // Checked after a whole batch has been collected, so rows may end up holding more than this
  // number. When unset, the sink does not ask the scan to stop.
  std::optional<std::uint64_t> stop_after;
  std::size_t lent = 0;  // batches that select rows of a leaf in place
  Result<bool> push(const Batch& b) override {
    // A selection smaller than the batch's row count means the batch points at some of a larger
    // set of rows, which is what the probes below count as lent.
    lent += b.selection && b.rows > b.selection->size() ? 1 : 0;
    QV_TRY(bool ignored, ops::collect::collect_rows(b, std::nullopt, rows));
    (void)ignored;
    // Returning true asks the producer to stop, and false asks for the next batch.
    return stop_after && rows.size() >= *stop_after;
  }
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }
};

// Column 0 is the integer key. Column 3 is Tagged because random_row and the updates below put
// integers, texts and NULLs into it.
std::vector<tree::ColumnSpec> layout() {
  std::vector<tree::ColumnSpec> specs(4);
  specs[0].type = tree::PhysicalType::Int64;
  specs[1].type = tree::PhysicalType::Text;
  specs[2].type = tree::PhysicalType::Float64;
  specs[3].type = tree::PhysicalType::Tagged;
  return specs;
}

// Draws from rng in separate statements, so one seed gives the same row again.
OwnedRow random_row(std::mt19937_64& rng, std::int64_t key) {
  OwnedRow row{OwnedDatum::integer(key)};
  const std::size_t big = rng() % 40 == 0 ? 20000 : rng() % 60;  // now and then out of line
  row.push_back(rng() % 7 == 0 ? OwnedDatum::null() : OwnedDatum::text(std::string(big, static_cast<char>('a' + rng() % 26))));
  // Eighths have an exact binary form, so reals can be compared for equality after a round trip
  // through the tree.
  row.push_back(rng() % 5 == 0 ? OwnedDatum::null() : OwnedDatum::real(static_cast<double>(rng() % 1000) / 8));
  switch (rng() % 3) {
    case 0: row.push_back(OwnedDatum::integer(static_cast<std::int64_t>(rng()))); break;
    case 1: row.push_back(OwnedDatum::text("t" + std::to_string(rng() % 100))); break;
    default: row.push_back(OwnedDatum::null()); break;
  }
  return row;
}

// Applies each change to the tree and to the map, then after every 1000 steps compares full,
// reverse, bounded and masked scans and point probes with the map. Of the six equally likely cases
// two delete, one updates and three write a whole row.
TEST(Scan, AgreesWithAModelAfterRandomChanges) {
  const std::uint64_t seed = 1219;
  std::mt19937_64 rng(seed);
  tree::testing::TreeFixture fixture(8192, 256);
  tree::testing::CheckedLog log;
  tree::PagedTree tree = fixture.empty_tree(layout(), 1);
  std::map<std::int64_t, OwnedRow> model;
  std::size_t lent = 0;  // probes answered in place
  for (int step = 0; step < 6000; ++step) {
    // With 6000 steps over 1500 keys, many keys are written, deleted and written again, which is
    // how leaves come to hold changes.
    const std::int64_t key = static_cast<std::int64_t>(rng() % 1500);
    const Datum probe = Datum::integer(key);
    switch (rng() % 6) {
      case 0:
      case 1: {
        // The key may be absent, and deleting it must still succeed, just as erasing it from the
        // map does nothing.
        ASSERT_TRUE(tree.delete_key(*fixture.db, log, std::span<const Datum>(&probe, 1))) << "seed " << seed;
        model.erase(key);
        break;
      }
      case 2: {
        // Only a key the model holds is updated, since the fallback below needs its current row.
        if (!model.contains(key)) break;
        const std::int64_t v = static_cast<std::int64_t>(rng() % 100);
        // The result has two layers: the outer one says whether the call failed, the inner one
        // whether the value could be changed in place.
        auto done = tree.update_in_place(*fixture.db, log, std::span<const Datum>(&probe, 1), 3, Datum::integer(v));
        ASSERT_TRUE(done) << "seed " << seed;
        if (*done) model[key][3] = OwnedDatum::integer(v);
        else {  // not in place: write the whole row
          OwnedRow row = model[key];
          row[3] = OwnedDatum::integer(v);
          ASSERT_TRUE(tree.put_row(*fixture.db, log, tree::datum::borrow_row(row), false, true, false));
          model[key] = row;
        }
        break;
      }
      default: {
        OwnedRow row = random_row(rng, key);
        // The key may already be there, in which case the new row must replace the old one, as the
        // assignment to the map does.
        ASSERT_TRUE(tree.put_row(*fixture.db, log, tree::datum::borrow_row(row), false, true, false));
        model[key] = std::move(row);
      }
    }
    // Lets the comparisons run after steps 999, 1999 and so on to 5999, six times in all, because
    // each one walks the tree many times over.
    if (step % 1000 != 999) continue;
    RowSet expected;
    // The map iterates in ascending key order, so this list fixes the order of the scan's rows as
    // well as their values.
    for (const auto& [k, row] : model) expected.push_back(row);
    Keep all;
    ASSERT_TRUE(paged::scan(tree, fixture.db->pool(), {4}, all)) << "seed " << seed;
    ASSERT_EQ(all.rows.size(), expected.size()) << "seed " << seed << " step " << step;
    EXPECT_TRUE(all.rows == expected) << "seed " << seed << " step " << step;
    // Walked from the highest key down: the model's rows reversed, cut at a
    // cap; within bounds, exactly the rows the bounds keep (a leaf with
    // changes is held to the bounds by its keys, so nothing downstream need
    // drop rows beside them).
    const RowSet reversed(expected.rbegin(), expected.rend());
    // A reverse scan without a cap must give the entire model, and one with a cap of 37 exactly
    // the 37 highest keys, or fewer if the model is smaller.
    for (const std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(37)}) {
      Keep backwards;
      ASSERT_TRUE(paged::reverse_scan(tree, fixture.db->pool(), {4}, std::nullopt, std::nullopt, cap, backwards));
      const std::size_t want = cap ? std::min<std::size_t>(*cap, reversed.size()) : reversed.size();
      EXPECT_TRUE(backwards.rows == RowSet(reversed.begin(), reversed.begin() + static_cast<std::ptrdiff_t>(want)))
          << "step " << step;
    }
    for (const bool backwards : {true, false}) {
      const Datum low = Datum::integer(300), high = Datum::integer(900);
      // The flag beside each bound says whether the bound itself is included: 300 is left out and
      // 900 is kept, matching the inside test below.
      const tree::SpanBound lower{std::span(&low, 1), false}, upper{std::span(&high, 1), true};
      Keep between;
      ASSERT_TRUE(backwards ? paged::reverse_scan(tree, fixture.db->pool(), {4}, lower, upper, std::nullopt, between)
                            : paged::span_scan(tree, fixture.db->pool(), {4}, lower, upper, between));
      auto inside = [](const OwnedRow& row) { return row[0].view().as_integer() > 300 && row[0].view().as_integer() <= 900; };
      RowSet kept, want;
      std::ranges::copy_if(between.rows, std::back_inserter(kept), inside);
      std::ranges::copy_if(backwards ? reversed : expected, std::back_inserter(want), inside);
      // Two comparisons tell two failures apart. If this one fails, rows within the bounds are
      // missing, wrong or out of order; if only the next one fails, the scan gave extra rows
      // outside the bounds.
      EXPECT_TRUE(kept == want) << "step " << step;
      EXPECT_TRUE(between.rows == want) << "step " << step << ": rows beside the bounds";
      for (std::size_t i = 1; i < between.rows.size(); ++i) {
        const std::int64_t before = between.rows[i - 1][0].view().as_integer(), now = between.rows[i][0].view().as_integer();
        // The comparison is strict, so a key given twice fails just as one out of order does.
        EXPECT_TRUE(backwards ? before > now : before < now);
      }
    }
    // The changes must have left leaves with delta rows or tombstones behind.
    std::size_t dirty = 0;
    ASSERT_TRUE(tree.visit_leaves(fixture.db->pool(), [&](const tree::LeafRef& leaf) -> Result<bool> {
      // A leaf with both delta rows and tombstones counts once, since the whole condition picks
      // the 1 or the 0.
      dirty += leaf.delta_count() > 0 || leaf.has_flag(tree::leaf_flag::kTombstones) ? 1 : 0;
      return true;
    }));
    EXPECT_GT(dirty, 0u) << "step " << step;
    // Probes find the model's row under each key, or nothing: lent in place,
    // or copied (delta rows, values out of line, more than 8 columns read).
    for (std::int64_t key = 0; key < 1500; key += 7) {
      const Datum probe = Datum::integer(key);
      // The three option sets read all four columns, only columns 0 and 3, and a width of 12,
      // which is more than the four columns stored and past the limit for lending in place.
      for (const paged::ScanOptions options : {paged::ScanOptions{4}, paged::ScanOptions{4, 0b1001},
                                               paged::ScanOptions{12}}) {
        Keep found;
        ASSERT_TRUE(paged::probe_point(tree, fixture.db->pool(), options, std::span<const Datum>(&probe, 1), found));
        const auto it = model.find(key);
        // The probe must give one row for a present key and none for an absent one. This has to be
        // an ASSERT because the loop below reads the first row.
        ASSERT_EQ(found.rows.size(), it == model.end() ? 0u : 1u) << "key " << key;
        lent += found.lent;
        if (it == model.end()) continue;
        for (std::size_t c = 0; c < options.width; ++c) {
          // Columns 4 to 11 of the widest probe have nothing stored under them, and cleared mask
          // bits leave a stored column unread. Both must come back as NULL at their usual
          // position, not shift the others.
          const bool read = c < 4 && (options.mask >> c & 1) != 0;
          EXPECT_EQ(found.rows[0].at(c), read ? it->second[c] : OwnedDatum::null()) << "key " << key << " column " << c;
        }
      }
    }
    // A mask leaves columns out as NULL; a sink that stops ends the scan.
    Keep masked;
    masked.stop_after = 10;
    ASSERT_TRUE(paged::scan(tree, fixture.db->pool(), {4, 0b0101}, masked));
    // The sink stops only between batches, so ten is the least it may hold and not the exact
    // number. A model with fewer than ten rows would lower that bound.
    ASSERT_GE(masked.rows.size(), std::min<std::size_t>(10, expected.size()));
    // Only the rows that arrived are compared, since the scan was cut short. Mask 0b0101 keeps
    // columns 0 and 2.
    for (std::size_t i = 0; i < masked.rows.size(); ++i) {
      EXPECT_EQ(masked.rows[i][0], expected[i][0]);
      EXPECT_EQ(masked.rows[i][1], OwnedDatum::null());
      EXPECT_EQ(masked.rows[i][2], expected[i][2]);
    }
  }
  // Summed over all the rounds, because any single round might find its sampled keys only by
  // copying. Zero would mean that the in-place path was not tested at all.
  EXPECT_GT(lent, 0u);
}

// Scans of an in-memory tree give the model's rows in key order through the
// output columns, in batches of at most 2048 rows.
TEST(Scan, InMemoryTreesScanToTheModel) {
  std::mt19937_64 rng(1220);
  // The larger page size gives leaves with more rows than one batch holds, and the smaller one
  // gives many short leaves.
  for (const std::uint32_t page_size : {4096u, 65536u}) {
    std::vector<tree::ColumnSpec> specs(2);
    specs[0].type = tree::PhysicalType::Int64;
    specs[1].type = tree::PhysicalType::Tagged;
    std::vector<std::vector<Datum>> built;
    std::map<std::int64_t, OwnedRow> model;
    for (std::int64_t k = 0; k < 6000; ++k) {
      model[k] = OwnedRow{OwnedDatum::integer(k), OwnedDatum::integer(k % 9)};
      built.push_back({Datum::integer(k), Datum::integer(k % 9)});
    }
    auto made = tree::Tree::bulk_build(page_size, 1, specs, 1, built);
    ASSERT_TRUE(made);
    tree::Tree& memory = *made;
    struct Counting final : ops::collect::Sink {
      RowSet rows;
      // The default stop_after is beyond any row count reached here, so a plain Counting runs to
      // the end.
      std::uint64_t largest = 0, stop_after = UINT64_MAX;
      Result<bool> push(const Batch& b) override {
        largest = std::max(largest, b.logical_rows());
        QV_TRY(bool ignored, ops::collect::collect_rows(b, std::nullopt, rows));
        (void)ignored;
        return rows.size() >= stop_after;
      }
      Result<void> finish() override { return {}; }
      Result<void> reset() override { return {}; }
    };
    // Round 0 scans the tree as it was bulk built, and round 1 scans it again after 200 random
    // changes.
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {  // inserts and deletes rebuild and re-cut leaves
        for (int i = 0; i < 200; ++i) {
          // Keys run to 6999 while the tree was built with 0 to 5999, so some deletes find nothing
          // and some inserts extend the tree past its last key.
          const std::int64_t k = static_cast<std::int64_t>(rng() % 7000);
          const Datum key = Datum::integer(k);
          if (rng() % 2) {
            ASSERT_TRUE(memory.delete_key(std::span<const Datum>(&key, 1)));
            model.erase(k);
          } else {
            const std::vector<Datum> row{key, Datum::text("v")};
            // An insert over an existing key must replace its row, because the model holds one row
            // per key.
            ASSERT_TRUE(memory.insert(row));
            model[k] = OwnedRow{OwnedDatum::integer(k), OwnedDatum::text("v")};
          }
        }
      }
      // The output swaps the two stored columns and then asks for column 5, which the tree does
      // not have and which must read as NULL. A row (7, 7) comes out as (7, 7, NULL), and (10, 1)
      // as (1, 10, NULL).
      const std::uint64_t columns[] = {1, 0, 5};
      Counting all;
      ASSERT_TRUE(scan::table_scan(memory, columns, all));
      ASSERT_EQ(all.rows.size(), model.size());
      std::size_t i = 0;
      for (const auto& [k, row] : model) {
        EXPECT_EQ(all.rows[i][0], row[1]) << k;
        EXPECT_EQ(all.rows[i][1], row[0]) << k;
        EXPECT_EQ(all.rows[i][2], OwnedDatum::null()) << k;
        ++i;
      }
      EXPECT_LE(all.largest, scan::kChunkRows);
      // The exact size is checked only before the changes, as the rebuilt leaves of round 1 need
      // not hold a full chunk.
      if (page_size == 65536 && round == 0) {
        EXPECT_EQ(all.largest, scan::kChunkRows);  // leaves cut into chunks
      }
      Counting none;
      // With no columns asked for, the rows are empty but must still be counted, one for each row
      // in the tree.
      ASSERT_TRUE(scan::table_scan(memory, {}, none));
      EXPECT_EQ(none.rows.size(), model.size());
      Counting stopping;
      // One row is enough to stop, so the sink ends the scan after its first batch; the result
      // then says that it was stopped.
      stopping.stop_after = 1;
      auto stopped = scan::table_scan(memory, columns, stopping);
      ASSERT_TRUE(stopped);
      EXPECT_TRUE(*stopped);
      EXPECT_LE(stopping.rows.size(), scan::kChunkRows);
    }
  }
}

}  // namespace
}  // namespace qv::exec

namespace qv::exec {
namespace {

// The skip scan of an in-memory tree gives each distinct key prefix once, in
// key order, 2048 at a time, and stops when the sink asks.
TEST(Scan, InMemorySkipScanGivesEachPrefixOnce) {
  std::vector<tree::ColumnSpec> specs(3);
  specs[0].type = tree::PhysicalType::Int64;
  specs[1].type = tree::PhysicalType::Tagged;
  specs[2].type = tree::PhysicalType::Tagged;
  std::vector<std::vector<Datum>> built;
  std::vector<std::string> texts;
  // Gives 5000 texts with only three different values, t1000, t1001 and t1002.
  for (std::int64_t k = 0; k < 5000; ++k) texts.push_back("t" + std::to_string(1000 + k % 3));
  // Each first value k / 3 covers three rows, usually with three different texts. Where the text
  // index wraps this breaks: k = 4998, 4999 and 5000 share 1666 but use texts 4998, 4999 and 0,
  // giving t1000, t1001 and t1000.
  for (std::int64_t k = 0; k < 15000; ++k)
    built.push_back({Datum::integer(k / 3), Datum::text(texts[static_cast<std::size_t>(k % 5000)]), Datum::integer(k)});
  const auto key = [](const std::vector<Datum>& row) {
    const ByteSpan text = row[1].bytes();
    return std::pair(row[0].as_integer(), std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  };
  // Sorting comes first because std::unique drops only neighbours that are equal, and because the
  // wrap leaves some texts out of order within a first value.
  std::ranges::sort(built, [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // Two pairs repeat, one at each wrap, so 14998 of the 15000 rows remain. Which of two equal rows
  // survives is open, but they differ only in the third column, which is not compared below.
  built.erase(std::unique(built.begin(), built.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
              built.end());
  auto made = tree::Tree::bulk_build(4096, 1, specs, 2, built);
  ASSERT_TRUE(made);
  struct Chunks final : ops::collect::Sink {
    RowSet rows;
    std::vector<std::uint64_t> sizes;
    bool stop_first = false;
    std::size_t finished = 0;
    Result<bool> push(const Batch& b) override {
      sizes.push_back(b.logical_rows());
      QV_TRY(bool ignored, ops::collect::collect_rows(b, std::nullopt, rows));
      (void)ignored;
      return stop_first;
    }
    Result<void> finish() override {
      ++finished;
      return {};
    }
    Result<void> reset() override { return {}; }
  };
  Chunks one;
  ASSERT_TRUE(scan::skip_scan(*made, 1, one));
  // The 5000 distinct first values are cut as 2048 + 2048 + 904, so the sizes count prefixes given
  // and not rows walked.
  EXPECT_EQ(one.sizes, (std::vector<std::uint64_t>{2048, 2048, 904}));
  ASSERT_EQ(one.rows.size(), 5000u);
  for (std::size_t i = 0; i < one.rows.size(); ++i) {
    // A row of the skip scan holds just the prefix columns, here one.
    ASSERT_EQ(one.rows[i].size(), 1u);
    EXPECT_EQ(one.rows[i][0], OwnedDatum::integer(static_cast<std::int64_t>(i)));
  }
  Chunks two;
  ASSERT_TRUE(scan::skip_scan(*made, 2, two));
  // With both columns in the prefix no two rows share one, so nothing may be skipped.
  ASSERT_EQ(two.rows.size(), built.size());
  for (std::size_t i = 0; i < built.size(); ++i) {
    EXPECT_EQ(two.rows[i][0], OwnedDatum::from_datum(built[i][0]));
    EXPECT_EQ(two.rows[i][1], OwnedDatum::from_datum(built[i][1]));
  }
  Chunks stopped;
  stopped.stop_first = true;
  ASSERT_TRUE(scan::skip_scan(*made, 1, stopped));
  // Stopping at the first batch must keep the second from being pushed, yet finish is still called
  // once.
  EXPECT_EQ(stopped.sizes.size(), 1u);
  EXPECT_EQ(stopped.finished, 1u);
}

}  // namespace
}  // namespace qv::exec

namespace qv::exec {
namespace {

// Masks, the leaf columns a projection needs, and owned rows cut into
// batches of 2048 under a projection that reorders and masks columns.
TEST(Scan, MasksProjectionsAndRowBatches) {
  EXPECT_TRUE(paged::ColumnMask::reads_all(0b111, 3));
  EXPECT_FALSE(paged::ColumnMask::reads_all(0b101, 3));
  // A width of 100 is more than a 64-bit mask has bits for, and a mask with every bit set still
  // counts as reading all the columns.
  EXPECT_TRUE(paged::ColumnMask::reads_all(~std::uint64_t{0}, 100));
  const std::uint64_t output[] = {3, 0};
  // The result is one past the highest leaf column that is read: output {3, 0} needs leaf columns
  // 0 to 3, so 4.
  EXPECT_EQ(paged::columns_needed(output, std::nullopt), 4u);
  // Mask bits stand for output positions, not leaf columns. Bit 1 keeps the second output, which
  // reads leaf column 0, so one column is enough.
  EXPECT_EQ(paged::columns_needed(output, std::uint64_t{0b10}), 1u);
  EXPECT_EQ(paged::columns_needed(output, std::uint64_t{0}), 0u);

  RowSet rows;
  // Every third row has only its first value, so a projection that asks for columns 1 and 2
  // reaches past its end.
  for (std::int64_t i = 0; i < 5000; ++i)
    rows.push_back(i % 3 == 0 ? OwnedRow{OwnedDatum::integer(i)}
                              : OwnedRow{OwnedDatum::integer(i), OwnedDatum::text("v"), OwnedDatum::integer(-i)});
  const std::uint64_t projected[] = {2, 1, 0};
  Keep all;
  // Row 1, stored as (1, 'v', -1), comes out as (-1, NULL, 1): reversed by the projection, with
  // the middle output masked. Row 3, stored as (3), comes out as (NULL, NULL, 3).
  ASSERT_TRUE(paged::push_rows(rows, projected, std::uint64_t{0b101}, all));
  ASSERT_EQ(all.rows.size(), 5000u);
  for (std::size_t i = 0; i < 5000; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    EXPECT_EQ(all.rows[i][0], i % 3 == 0 ? OwnedDatum::null() : OwnedDatum::integer(-n));  // short rows read NULL
    EXPECT_EQ(all.rows[i][1], OwnedDatum::null());                                       // masked
    EXPECT_EQ(all.rows[i][2], OwnedDatum::integer(n));
  }
  Keep first;
  first.stop_after = 1;
  auto stopped = paged::push_rows(rows, projected, std::nullopt, first);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  // The sink wanted one row but is asked only after a full batch, so it holds 2048.
  EXPECT_EQ(first.rows.size(), 2048u);
}

}  // namespace
}  // namespace qv::exec
