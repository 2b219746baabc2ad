/*
 * Checks how column vectors and batches read their values, then how the collecting sinks pass rows
 * on. The batch half builds vectors over hand-written bytes and holds the single reads (at, value)
 * to worked values, then uses those same reads as the yardstick for the bulk ones (gather, read,
 * values). The sink half cuts row sets into batches with emit_rows and pushes them into Recorder,
 * CollectInto, Collect or Reversed, where a true answer from push means that no more rows are
 * wanted. Reads past the end are expected to give NULL, zero or empty text depending on the
 * vector's form, not an error.
 */
#include "exec/batch.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/budget.h"
#include "exec/sort/collect.h"

namespace qv::exec {
namespace {

// The span borrows the vector's bytes, so the vector must be a named local that outlives whatever
// reads through the span; a temporary would leave it dangling.
ByteSpan span_of(const std::vector<std::uint8_t>& v) { return ByteSpan(v.data(), v.size()); }

TEST(Batch, SelectionMapsLogicalRowsAndWideColumnsReadNull) {
  std::vector<Datum> values;
  for (int i = 0; i < 100; ++i) values.push_back(Datum::integer(i * 10));
  // Logical row i is physical row selection[i], in the order listed: logical 2 is row 42, hence
  // 420, and logical 0 is row 70, hence 700.
  const std::array<std::uint32_t, 3> selection{70, 3, 42};
  Batch b{{Vector::values(values)}, 100, std::span<const std::uint32_t>(selection)};
  EXPECT_EQ(b.logical_rows(), 3u);
  EXPECT_EQ(b.value(2, 0)->as_integer(), 420);
  EXPECT_EQ(b.value(0, 0)->as_integer(), 700);
  EXPECT_TRUE(b.value(0, 1)->is_null());
}

TEST(Batch, VectorFormsReadByTheirRules) {
  const std::vector<std::uint8_t> ff{0xFF, 0xFF};
  // With base 0 the slot is read as signed, so FF FF is -1. With a nonzero base it is an unsigned
  // offset from that base: 65535 + 1000 = 66535.
  EXPECT_EQ(Vector(Vector::Ints{span_of(ff), 2, 0, {}}).at(0)->as_integer(), -1);
  EXPECT_EQ(Vector(Vector::Ints{span_of(ff), 2, 1000, {}}).at(0)->as_integer(), 66535);
  // A slot past the data reads 0; class codes pick NULL rows (row 1 has code 0).
  EXPECT_EQ(Vector(Vector::Ints{span_of(ff), 2, 0, {}}).at(1)->as_integer(), 0);
  const std::vector<std::uint8_t> four{1, 0, 2, 0};
  // Class codes take two bits a row, lowest bits first: row 0 has code 1 and is read from its
  // slot, row 1 has code 0 and is NULL whatever its slot holds.
  const std::vector<std::uint8_t> classes{0b0001};
  const Vector with_classes(Vector::Ints{span_of(four), 2, 0, span_of(classes)});
  EXPECT_EQ(with_classes.at(0)->as_integer(), 1);
  EXPECT_TRUE(with_classes.at(1)->is_null());
  EXPECT_TRUE(with_classes.at(9)->is_null());  // past the class array: code 0

  // A little-endian double, 0x3FF0000000000000, which is 1.0. Row 1 lies past these eight bytes
  // and, with no class codes given, reads 0.0 and not NULL.
  const std::vector<std::uint8_t> real_slots{0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  const Vector reals(Vector::Reals{span_of(real_slots), {}});
  EXPECT_EQ(reals.at(0)->as_real(), 1.0);
  EXPECT_EQ(reals.at(1)->as_real(), 0.0);

  // Narrow slots: u16 offset then u16 length into the heap.
  const std::vector<std::uint8_t> heap{'a', 'b', 'c', 'd'};
  // Slot 0 takes 2 bytes at offset 1, "bc". Slot 1 asks for 9 bytes at offset 3 of a 4-byte heap
  // and reads as empty text, whereas a row with no slot at all is NULL.
  const std::vector<std::uint8_t> slots{1, 0, 2, 0, /* past the heap */ 3, 0, 9, 0};
  const Vector texts(Vector::Bytes{span_of(slots), span_of(heap), 4, true});
  const Datum bc = *texts.at(0);
  ASSERT_TRUE(bc.is_text());
  EXPECT_EQ(std::string(bc.bytes().begin(), bc.bytes().end()), "bc");
  EXPECT_TRUE(texts.at(1)->is_text());
  EXPECT_EQ(texts.at(1)->bytes().size(), 0u);
  EXPECT_TRUE(texts.at(2)->is_null());  // slot past the slot data

  const std::vector<Datum> two{Datum::integer(1), Datum::integer(2)};
  EXPECT_TRUE(Vector::values(two).at(2)->is_null());
  // A constant has no end: it gives its value at whatever row is asked.
  EXPECT_EQ(Vector::constant(Datum::integer(5)).at(1000)->as_integer(), 5);
}

// Rows read in bulk (by a list of rows, by a run, through a batch's
// selection) give what at() gives each row, in every form, past the end too.
TEST(Batch, BulkReadsGiveWhatAtGives) {
  const std::vector<std::uint8_t> ints{1, 0, 0xFE, 0xFF, 7, 0, 9, 0};
  const std::vector<std::uint8_t> classes{0b01000101};  // rows 0 to 3: 1, 1, 1, 0 (NULL)
  const std::vector<std::uint8_t> real_slots{0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40};
  const std::vector<std::uint8_t> real_classes{0b0001};
  const std::vector<std::uint8_t> heap{'a', 'b', 'c', 'd'};
  const std::vector<std::uint8_t> slots{1, 0, 2, 0, 0, 0, 4, 0, 3, 0, 9, 0};
  const std::vector<Datum> values{Datum::integer(4), Datum::null(), Datum::text("x"), Datum::real(2.5)};
  const std::vector<Vector> vectors{
      Vector(Vector::Ints{span_of(ints), 2, 0, {}}),
      Vector(Vector::Ints{span_of(ints), 2, 0, span_of(classes)}),
      Vector(Vector::Ints{span_of(ints), 2, 100, {}}),
      Vector(Vector::Ints{span_of(ints), 8, 0, {}}),
      Vector(Vector::Reals{span_of(real_slots), {}}),
      Vector(Vector::Reals{span_of(real_slots), span_of(real_classes)}),
      Vector(Vector::Bytes{span_of(slots), span_of(heap), 4, true}),
      Vector(Vector::Bytes{span_of(slots), span_of(heap), 4, false}),
      Vector::values(values),
      Vector::constant(Datum::text("k")),
  };
  // Out of order, with row 2 twice and row 9 past the data of the forms that have an end, so a
  // gather can't pass by assuming ascending or distinct rows.
  const std::vector<std::uint32_t> rows{3, 0, 2, 2, 9, 1, 4, 5};
  const std::vector<std::uint32_t> selection{2, 0, 3, 1, 7};
  for (std::size_t v = 0; v < vectors.size(); ++v) {
    SCOPED_TRACE("vector " + std::to_string(v));
    const Vector& vector = vectors[v];
    // None of the vectors holds -9, so an output element that gather leaves unwritten shows up as
    // a mismatch.
    std::vector<Datum> out(rows.size(), Datum::integer(-9));
    ASSERT_TRUE(vector.gather(rows, out));
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(out[i], *vector.at(rows[i])) << i;
    // Six rows from row 1 reach row 6, so the run crosses the end of the data within a single
    // read.
    std::vector<Datum> run(6);
    ASSERT_TRUE(vector.read(1, run));
    for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i], *vector.at(1 + i)) << i;

    // Through a selection: logical rows, a column past the width NULL, rows past the selection NULL.
    const Batch batch{{vector}, 8, std::span<const std::uint32_t>(selection)};
    // Starts at logical row 1 of five: four elements come through the selection (rows 0, 3, 1, 7)
    // and the last three must be overwritten with NULL.
    std::vector<Datum> logical(7, Datum::integer(-9));
    ASSERT_TRUE(batch.values(0, 1, logical));
    for (std::size_t i = 0; i < logical.size(); ++i)
      EXPECT_EQ(logical[i], i + 1 < selection.size() ? *batch.value(i + 1, 0) : Datum::null()) << i;
    const std::vector<std::uint32_t> picked{4, 0, 0, 2};
    std::vector<Datum> gathered(picked.size());
    ASSERT_TRUE(batch.gather(0, picked, gathered));
    for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(gathered[i], *batch.value(picked[i], 0)) << i;
    // Column 1 is past the batch's width. The gather still succeeds and must replace the values
    // left in the buffer by the gather before it.
    ASSERT_TRUE(batch.gather(1, picked, gathered));
    for (const Datum& d : gathered) EXPECT_TRUE(d.is_null());
    // Without a selection the batch's own row count is the bound: rows 2 to 5, then three NULLs,
    // even for the constant vector, which alone would answer at row 6.
    const Batch plain{{vector}, 6, std::nullopt};
    ASSERT_TRUE(plain.values(0, 2, logical));
    for (std::size_t i = 0; i < logical.size(); ++i)
      EXPECT_EQ(logical[i], i + 2 < 6 ? *vector.at(i + 2) : Datum::null()) << i;
  }
}

TEST(Batch, DenseIntsAndReadSlot) {
  const std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6};
  // A width of 0 is taken as 1.
  EXPECT_EQ(DenseInts::make(span_of(data), 6, 0).width, 1u);
  const DenseInts view = DenseInts::make(span_of(data), 6, 2);
  // The start is past the end and the count is the largest possible, so start plus count must not
  // wrap round into a valid range.
  const DenseInts past = view.range(10, UINT64_MAX);
  EXPECT_EQ(past.length, 0u);
  const DenseInts mid = view.range(1, 2);
  EXPECT_EQ(mid.length, 2u);
  // Slot 0 of the range is slot 1 of the view: bytes 3 and 4, low byte first, 0x0403.
  EXPECT_EQ(batch::read_slot(mid.data, mid.length, 2, 0, 0), 0x0403);
  EXPECT_EQ(batch::read_slot(view.data, view.length, 2, 0, 3), 0);
  // In 64 bits UINT64_MAX * 2 + 2 wraps to 0, so a bounds check on the plain end offset would let
  // this slot through.
  EXPECT_EQ(batch::read_slot(view.data, view.length, 2, 0, UINT64_MAX), 0);
}

TEST(Batch, BatchBytesCountsTextLengthsAndEightForOthers) {
  const std::vector<std::uint8_t> blob{1, 2};
  const std::vector<Datum> c0{Datum::null(), Datum::text("abc")};
  const std::vector<Datum> c1{Datum::integer(7), Datum::blob(span_of(blob))};
  // Rows (NULL, 'abc') and (7, x'0102'), held column-wise as two vectors of two rows.
  const std::vector<Datum> first{Datum::null(), Datum::integer(7)};
  const std::vector<Datum> second{Datum::text("abc"), Datum::blob(span_of(blob))};
  Batch b{{Vector::values(first), Vector::values(second)}, 2, std::nullopt};
  // 8 for the NULL, 8 for the integer, 3 for 'abc' and 2 for the blob make 21. A batch without
  // columns counts 0 however many rows it has.
  EXPECT_EQ(batch::batch_bytes(b), 21u);
  EXPECT_EQ(batch::batch_bytes(Batch{{}, 5, std::nullopt}), 0u);
}

// A sink that records what it is pushed and may ask to stop.
struct Recorder final : ops::collect::Sink {
  std::vector<std::uint64_t> sizes;
  RowSet rows;
  bool stop_at_once = false;
  int finished = 0;
  int resets = 0;
  Result<bool> push(const Batch& b) override {
    sizes.push_back(b.logical_rows());
    // A batch without columns carries only a row count, so its size is noted above and there are
    // no values to collect.
    if (!b.columns.empty()) {
      QV_TRY(bool ignored, ops::collect::collect_rows(b, std::nullopt, rows));
      (void)ignored;
    }
    return stop_at_once;
  }
  Result<void> finish() override {
    ++finished;
    return {};
  }
  Result<void> reset() override {
    ++resets;
    return {};
  }
};

RowSet numbered(std::size_t n) {
  RowSet rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({OwnedDatum::integer(static_cast<std::int64_t>(i))});
  return rows;
}

TEST(Collect, EmitRowsCutsChunksAndStops) {
  Recorder all;
  EXPECT_FALSE(*ops::collect::emit_rows(numbered(5000), all));
  // Chunks hold at most 2048 rows: 5000 = 2048 + 2048 + 904.
  EXPECT_EQ(all.sizes, (std::vector<std::uint64_t>{2048, 2048, 904}));
  Recorder first;
  first.stop_at_once = true;
  EXPECT_TRUE(*ops::collect::emit_rows(numbered(5000), first));
  EXPECT_EQ(first.sizes.size(), 1u);

  Recorder none;
  // The first row sets the width. Here it is empty, so nothing is pushed although the second row
  // has a value; in the ragged case below, the shorter second row is filled up with NULL.
  const RowSet empty_first{{}, {OwnedDatum::integer(1)}};
  EXPECT_FALSE(*ops::collect::emit_rows(empty_first, none));
  EXPECT_TRUE(none.sizes.empty());

  Recorder ragged;
  const RowSet rows{{OwnedDatum::integer(1), OwnedDatum::text("a")}, {OwnedDatum::integer(2)}};
  ASSERT_TRUE(ops::collect::emit_rows(rows, ragged));
  ASSERT_EQ(ragged.rows.size(), 2u);
  EXPECT_EQ(ragged.rows[1][1], OwnedDatum::null());
}

TEST(Collect, CollectIntoHonoursItsLimit) {
  const RowSet five = numbered(5);
  auto target = std::make_shared<RowSet>();
  ops::collect::CollectInto three(3, target);
  // The five rows come as one batch; three are kept and the sink answers stop.
  EXPECT_TRUE(*ops::collect::emit_rows(five, three));
  EXPECT_EQ(target->size(), 3u);
  EXPECT_TRUE(*three.push(Batch{}));  // an empty batch when full still stops
  ops::collect::CollectInto zero(0, std::make_shared<RowSet>());
  EXPECT_TRUE(*ops::collect::emit_rows(five, zero));
  auto all = std::make_shared<RowSet>();
  ops::collect::CollectInto unlimited(std::nullopt, all);
  EXPECT_FALSE(*ops::collect::emit_rows(five, unlimited));
  EXPECT_EQ(all->size(), 5u);
  // Reset empties the row set shared with the caller, not just the sink's own state.
  ASSERT_TRUE(unlimited.reset());
  EXPECT_TRUE(all->empty());
}

TEST(Collect, CollectChargesTheWholeBatchBeforeTheLimit) {
  const BudgetLimits limits{.max_rows = 4};
  auto guard = budget::arm(limits, std::make_shared<std::atomic<bool>>(false));
  ops::collect::Collect two(2);
  ASSERT_TRUE(ops::collect::emit_rows(numbered(4), two));  // four rows charged, two kept
  EXPECT_EQ(two.rows().size(), 2u);
  // The sink is already full, yet this fifth row is still charged against the four allowed, so the
  // push fails instead of just answering stop.
  const auto over = ops::collect::emit_rows(numbered(1), two);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().extended_code, 9);
}

TEST(Collect, ReversedHandsRowsOnBackwardsThenFinishes) {
  auto inner = std::make_unique<Recorder>();
  // Ownership moves into reversed below; this pointer stays usable only as long as reversed lives.
  Recorder* seen = inner.get();
  ops::collect::Reversed reversed(std::move(inner));
  for (int i = 1; i <= 3; ++i) {
    const RowSet one{{OwnedDatum::integer(i)}};
    ASSERT_FALSE(*ops::collect::emit_rows(one, reversed));
  }
  ASSERT_TRUE(reversed.finish());
  // The three one-row pushes were held back until finish and came out as a single batch, last row
  // first.
  EXPECT_EQ(seen->sizes, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(seen->rows, (RowSet{{OwnedDatum::integer(3)}, {OwnedDatum::integer(2)}, {OwnedDatum::integer(1)}}));
  EXPECT_EQ(seen->finished, 1);

  ASSERT_TRUE(reversed.reset());
  EXPECT_EQ(seen->resets, 1);
  // Recorder's reset only counts the call, so the sizes of the first round are cleared by hand.
  seen->sizes.clear();
  ASSERT_TRUE(reversed.push(Batch{{}, 3000, std::nullopt}));
  ASSERT_TRUE(reversed.finish());
  // Rows without columns are handed on as counts, cut at 2048: 3000 = 2048 + 952. The three rows
  // from before the reset no longer count.
  EXPECT_EQ(seen->sizes, (std::vector<std::uint64_t>{2048, 952}));
}

}  // namespace
}  // namespace qv::exec
