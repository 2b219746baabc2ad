/*
 * Checks the sort operators against a plain stable sort that uses compare_rows as its only
 * ordering. Rows are pushed in batches through Sort or TopN into a sink that keeps them, and the
 * kept rows are compared with the expected list after finish. Seeded random rows mix types,
 * collation ties and NULLs, and most carry their arrival number so that a wrongly reordered tie
 * shows up. Small thresholds force Sort to spill and merge, and further tests cover failing spill
 * targets, reset and the memory budget.
 */
#include "exec/sort/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/budget.h"
#include "exec/testing/spill_doubles.h"
#include "vfs/memory.h"

namespace qv::exec {
namespace {

using ops::order::compare_rows;

// Keeps what reaches the end of the chain.
struct Keep final : ops::collect::Sink {
  std::shared_ptr<RowSet> rows = std::make_shared<RowSet>();
  // Counts finish calls over the sink's whole life; reset clears the rows but not this.
  int finished = 0;
  Result<bool> push(const Batch& b) override { return ops::collect::collect_rows(b, std::nullopt, *rows); }
  Result<void> finish() override {
    ++finished;
    return {};
  }
  Result<void> reset() override {
    rows->clear();
    return {};
  }
};

OwnedRow row(std::initializer_list<OwnedDatum> values) { return OwnedRow(values); }
OwnedDatum i(std::int64_t v) { return OwnedDatum::integer(v); }
OwnedDatum t(std::string_view v) { return OwnedDatum::text(v); }
// A default-built datum is NULL.
const OwnedDatum kNull;

// The reference result: rows equal under all keys stay in input order, which the operators must
// reproduce.
std::vector<OwnedRow> stable_sorted(std::vector<OwnedRow> rows, const std::vector<SortKey>& keys) {
  std::ranges::stable_sort(rows, [&](const OwnedRow& a, const OwnedRow& b) { return compare_rows(a, b, keys) < 0; });
  return rows;
}

// Feeds the rows in chunks, 20 rows at the default size going as 7, 7 and 6, then finishes and
// copies what the sink holds. keep must point at the sink that op owns, so op has to be alive
// here. The checks on emit_rows test that the Result holds no error, not the bool inside it.
template <class Op>
std::vector<OwnedRow> run_through(Op& op, Keep* keep, const std::vector<OwnedRow>& rows, std::size_t chunk = 7) {
  for (std::size_t at = 0; at < rows.size(); at += chunk) {
    const std::span<const OwnedRow> part(rows.data() + at, std::min(chunk, rows.size() - at));
    EXPECT_TRUE(ops::collect::emit_rows(part, op));
  }
  EXPECT_TRUE(op.finish());
  return *keep->rows;
}

TEST(Order, CompareRowsNullPlacementAndCollations) {
  // A key gives the collation, the column, whether it is descending and whether NULLs come first.
  const std::vector<SortKey> asc_nulls_first{{Collation::Binary, 0, false, true}};
  const std::vector<OwnedRow> rows{row({i(2), t("x")}), row({kNull}), row({i(1)}), row({i(2), t("y")})};
  EXPECT_EQ(stable_sorted(rows, asc_nulls_first), (std::vector<OwnedRow>{rows[1], rows[2], rows[0], rows[3]}));
  const std::vector<SortKey> desc_nulls_last{{Collation::Binary, 0, true, false}};
  // Descending turns the order of values but not of ties: both rows with 2 keep their arrival
  // order, x before y.
  EXPECT_EQ(stable_sorted(rows, desc_nulls_last), (std::vector<OwnedRow>{rows[0], rows[3], rows[2], rows[1]}));
  const std::vector<SortKey> desc_nulls_first{{Collation::Binary, 0, true, true}};
  EXPECT_EQ(stable_sorted(rows, desc_nulls_first).front(), rows[1]);
  const std::vector<SortKey> nocase{{Collation::NoCase, 0, false, true}};
  const std::vector<OwnedRow> texts{row({t("b")}), row({t("A")}), row({t("a")})};
  EXPECT_EQ(stable_sorted(texts, nocase), (std::vector<OwnedRow>{texts[1], texts[2], texts[0]}));
  // A key column past a row's width reads NULL.
  const std::vector<SortKey> second{{Collation::Binary, 1, false, true}};
  // The left row has no column 1, so its key is NULL and sorts before 0 with NULLs first.
  EXPECT_TRUE(compare_rows(row({i(1)}), row({i(1), i(0)}), second) < 0);
}

// Values that stress the key-bytes path: integers and reals near 2^53, texts
// that differ in case and trailing spaces or hold NUL bytes, NULLs.
OwnedDatum random_value(std::mt19937_64& rng) {
  static const std::string kTexts[] = {"a", "A", "a ", "A  ", "ab", std::string("a\0b", 3), std::string("a\0", 2), "", "B", "b "};
  // Above 2^53 doubles are 2 apart, so the integer 2^53 + 1 has no exact double. An order that
  // converted integers to double would call it equal to 2^53.
  const double two53 = 9007199254740992.0;
  switch (rng() % 7) {
    case 0: return kNull;
    case 1: return i(static_cast<std::int64_t>(two53) + static_cast<std::int64_t>(rng() % 5) - 2);
    // Steps of 2 keep these reals exact, from 2^53 - 4 to 2^53 + 4.
    case 2: return OwnedDatum::real(two53 + static_cast<double>(static_cast<int>(rng() % 5) - 2) * 2.0);
    // Halves from -1.5 to 1.5 overlap the small integers of the next case, so 1.0 and 1 meet as
    // equal keys of different types.
    case 3: return OwnedDatum::real(static_cast<double>(static_cast<int>(rng() % 7) - 3) / 2.0);
    case 4: return i(static_cast<std::int64_t>(rng() % 7) - 3);
    case 5: {
      const ByteVec blob{static_cast<std::uint8_t>(rng() % 3)};
      return OwnedDatum::blob(blob);
    }
    default: return t(kTexts[rng() % std::size(kTexts)]);
  }
}

TEST(Order, KeyBytesOrderAgreesWithCompareRows) {
  std::mt19937_64 rng(53);
  for (Collation c : {Collation(Collation::Binary), Collation(Collation::NoCase), Collation(Collation::RTrim)}) {
    const std::vector<SortKey> keys{{c, 0, false, true}, {c, 1, false, true}};
    // Without this the rows could be sorted some other way and the test would say nothing about
    // key bytes.
    ASSERT_TRUE(ops::order::key_bytes_apply(keys));
    for (int round = 0; round < 30; ++round) {
      std::vector<OwnedRow> rows;
      // The third column is no key; it makes each row distinct, so swapped ties fail the
      // comparison.
      for (int n = 0; n < 60; ++n) rows.push_back(row({random_value(rng), random_value(rng), i(n)}));
      std::vector<OwnedRow> by_bytes = rows;
      ops::order::sort_rows(by_bytes, keys);
      EXPECT_EQ(by_bytes, stable_sorted(rows, keys)) << "collation " << c.display_name() << " round " << round;
    }
  }
}

// Key bytes also stand for descending keys (every byte inverted) and for
// NULLs placed against their direction's default (a leading byte), alone
// and mixed in one sort: sort_rows and the Sort operator agree with a
// stable sort by compare_rows.
TEST(Order, KeyBytesOrderAgreesInEveryDirection) {
  std::mt19937_64 rng(71);
  for (Collation c : {Collation(Collation::Binary), Collation(Collation::NoCase), Collation(Collation::RTrim)}) {
    // The four bits of shape choose direction and NULL placement for both keys. Shape 6, binary
    // 0110, gives a first key ascending with NULLs first and a second key descending with NULLs
    // last.
    for (int shape = 0; shape < 16; ++shape) {
      const std::vector<SortKey> keys{{c, 0, (shape & 1) != 0, (shape & 2) != 0},
                                      {c, 1, (shape & 4) != 0, (shape & 8) != 0}};
      std::vector<OwnedRow> rows;
      for (int n = 0; n < 80; ++n) rows.push_back(row({random_value(rng), random_value(rng), i(n)}));
      const std::vector<OwnedRow> expected = stable_sorted(rows, keys);
      std::vector<OwnedRow> by_bytes = rows;
      ops::order::sort_rows(by_bytes, keys);
      EXPECT_EQ(by_bytes, expected) << "collation " << c.display_name() << " shape " << shape;
      auto out = std::make_shared<RowSet>();
      // A null spill target keeps this sort wholly in memory, in contrast to the spilling one
      // below.
      ops::order::Sort sort(keys, std::make_unique<ops::collect::CollectInto>(std::nullopt, out), nullptr);
      ASSERT_TRUE(ops::collect::emit_rows(rows, sort));
      ASSERT_TRUE(sort.finish());
      EXPECT_EQ(*out, expected) << "collation " << c.display_name() << " shape " << shape;
      // Spilled runs lead with their key bytes; passing on two of the three columns drops the third.
      auto spill = std::make_shared<testing::MemorySpill>();
      auto trimmed = std::make_shared<RowSet>();
      ops::order::Sort spilling(keys, std::make_unique<ops::collect::CollectInto>(std::nullopt, trimmed), spill, 300);
      // Set before the first row is pushed, so that it holds for every spilled run.
      spilling.keep_leading(2);
      ASSERT_TRUE(ops::collect::emit_rows(rows, spilling));
      ASSERT_TRUE(spilling.finish());
      // Shows that the low threshold of 300 did cause spilling; otherwise an in-memory sort could
      // satisfy the comparison below.
      EXPECT_GT(spill->counters.appends, 2u);
      std::vector<OwnedRow> expected_two = expected;
      for (OwnedRow& r : expected_two) r.resize(2);
      EXPECT_EQ(*trimmed, expected_two) << "collation " << c.display_name() << " shape " << shape;
    }
  }
}

std::vector<OwnedRow> random_rows(std::mt19937_64& rng, std::size_t n) {
  std::vector<OwnedRow> rows;
  // Values in braces are evaluated left to right, so a given seed yields the same rows everywhere.
  // The second column has only four values and makes many ties; the third is the arrival number.
  for (std::size_t k = 0; k < n; ++k)
    rows.push_back(row({random_value(rng), i(static_cast<std::int64_t>(rng() % 4)), i(static_cast<std::int64_t>(k))}));
  return rows;
}

TEST(Order, SortSpillsRunsAndMergesStably) {
  std::mt19937_64 rng(7);
  const std::vector<std::vector<SortKey>> key_sets{
      {{Collation::Binary, 1, false, false}},
      {{Collation::NoCase, 0, true, false}, {Collation::Binary, 1, false, true}},
      {{Collation::Binary, 0, false, true}}};
  for (const auto& keys : key_sets) {
    const std::vector<OwnedRow> rows = random_rows(rng, 700);
    auto spill = std::make_shared<testing::MemorySpill>();
    auto keep = std::make_unique<Keep>();
    // Sort takes ownership of the sink, so this pointer is the way to read it later and is valid
    // only while sort lives.
    Keep* seen = keep.get();
    ops::order::Sort sort(keys, std::move(keep), spill, /*spill_threshold=*/2000);
    EXPECT_EQ(run_through(sort, seen, rows), stable_sorted(rows, keys));
    EXPECT_GT(spill->counters.appends, 3u);
    // Checked before the second run, because the count is not cleared by reset.
    EXPECT_EQ(seen->finished, 1);
    EXPECT_FALSE(sort.file_open());
    // Run again after a reset: the same result.
    ASSERT_TRUE(sort.reset());
    // Holds only if the reset also reached the sink: with the old rows still there it would return
    // 1400 instead of 700.
    EXPECT_EQ(run_through(sort, seen, rows), stable_sorted(rows, keys));
  }
}

TEST(Order, SortSpillsAtTheThresholdAndNotBefore) {
  auto spill = std::make_shared<testing::MemorySpill>();
  auto keep = std::make_unique<Keep>();
  const std::vector<SortKey> keys{{Collation::Binary, 0, false, true}};
  // The threshold is met, not passed: two rows stay below 24 bytes, and the third brings the total
  // to exactly 24 and spills.
  ops::order::Sort sort(keys, std::move(keep), spill, /*spill_threshold=*/24);
  const std::vector<OwnedRow> two{row({i(2)}), row({i(1)})};
  ASSERT_TRUE(ops::collect::emit_rows(two, sort));
  EXPECT_FALSE(sort.file_open());
  const std::vector<OwnedRow> third{row({i(0)})};
  ASSERT_TRUE(ops::collect::emit_rows(third, sort));  // 24 bytes: spills at this row
  EXPECT_TRUE(sort.file_open());
  // All three rows went out together as one sorted run.
  EXPECT_EQ(sort.runs().size(), 1u);

  // Without a target every row stays in memory.
  auto keep2 = std::make_unique<Keep>();
  // The threshold of 1 has no effect here, since there is nowhere to spill to.
  ops::order::Sort memory(keys, std::move(keep2), nullptr, 1);
  ASSERT_TRUE(ops::collect::emit_rows(two, memory));
  EXPECT_FALSE(memory.file_open());
}

TEST(Order, SortReportsSpillFailures) {
  const std::vector<SortKey> keys{{Collation::Binary, 0, false, true}};
  std::mt19937_64 rng(11);
  const std::vector<OwnedRow> rows = random_rows(rng, 200);
  struct Case {
    const char* name;
    // An empty limit leaves that operation unrestricted, so each case fails at one kind of
    // operation only.
    std::optional<std::uint64_t> opens, appends, reads;
    bool fails_in_push;
  };
  // Opening and appending happen while rows arrive, so those failures come out of the push. Runs
  // are read back when merging, so a read failure comes out of finish.
  for (const Case& c : {Case{"open", 0, {}, {}, true}, Case{"append", {}, 2, {}, true}, Case{"read", {}, {}, 3, false}}) {
    auto spill = std::make_shared<testing::MemorySpill>();
    spill->opens_allowed = c.opens;
    spill->appends_allowed = c.appends;
    spill->reads_allowed = c.reads;
    auto keep = std::make_unique<Keep>();
    Keep* seen = keep.get();
    ops::order::Sort sort(keys, std::move(keep), spill, 500);
    Result<bool> pushed = ops::collect::emit_rows(rows, sort);
    EXPECT_EQ(!pushed, c.fails_in_push) << c.name;
    if (pushed) {
      const Result<void> finished = sort.finish();
      ASSERT_FALSE(finished) << c.name;
      EXPECT_EQ(finished.error().extended_code, code::kIoErr);
      // A failed merge must not finish the sink, which would then take partial output for the
      // whole result.
      EXPECT_EQ(seen->finished, 0);
    } else {
      EXPECT_EQ(pushed.error().extended_code, code::kIoErr) << c.name;
    }
  }
}

TEST(Order, SortSpillsToTransientFiles) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  auto spill = std::make_shared<testing::VfsSpill>(vfs);
  // The second key is the arrival number, so no two rows tie and the merge must go on to that key
  // whenever the first is equal.
  const std::vector<SortKey> keys{{Collation::RTrim, 0, true, false}, {Collation::Binary, 2, false, false}};
  std::mt19937_64 rng(3);
  const std::vector<OwnedRow> rows = random_rows(rng, 3000);
  auto keep = std::make_unique<Keep>();
  Keep* seen = keep.get();
  ops::order::Sort sort(keys, std::move(keep), spill, 4096);
  EXPECT_EQ(run_through(sort, seen, rows, 100), stable_sorted(rows, keys));
}

TEST(Order, TopNKeepsTheBestRowsInArrivalOrder) {
  const std::vector<SortKey> keys{{Collation::Binary, 0, false, true}};
  {
    auto keep = std::make_unique<Keep>();
    Keep* seen = keep.get();
    ops::order::TopN top(keys, 3, std::move(keep));
    const std::vector<OwnedRow> rows{row({i(5), i(0)}), row({i(1), i(1)}), row({i(5), i(2)}), row({i(3), i(3)}),
                                     row({i(1), i(4)}), row({i(3), i(5)})};
    // Keys arrive as 5, 1, 5, 3, 1, 3. The best three are both 1s and one 3; the 3 that came first
    // is kept, and the later one loses the tie.
    EXPECT_EQ(run_through(top, seen, rows, 1), (std::vector<OwnedRow>{rows[1], rows[4], rows[3]}));
  }
  {
    auto keep = std::make_unique<Keep>();
    ops::order::TopN zero(keys, 0, std::move(keep));
    const std::vector<OwnedRow> rows{row({i(1)})};
    // The star reads the bool inside the Result: with a limit of zero, the push of a single row
    // must already answer true.
    EXPECT_TRUE(*ops::collect::emit_rows(rows, zero));
  }
  // Against the first rows of a stable sort, over many limits and key sets.
  std::mt19937_64 rng(99);
  // The limits run from one row to more than the 900 pushed; at 2000 the whole sorted input is
  // expected.
  for (std::uint64_t limit : {1u, 2u, 10u, 64u, 500u, 2000u}) {
    const std::vector<SortKey> ks{{Collation::NoCase, 0, true, false}, {Collation::Binary, 1, false, true}};
    const std::vector<OwnedRow> rows = random_rows(rng, 900);
    auto keep = std::make_unique<Keep>();
    Keep* seen = keep.get();
    ops::order::TopN top(ks, limit, std::move(keep));
    std::vector<OwnedRow> expected = stable_sorted(rows, ks);
    // Without the clamp, resize would pad the expected list with empty rows when the limit exceeds
    // the input.
    expected.resize(std::min<std::size_t>(limit, expected.size()));
    EXPECT_EQ(run_through(top, seen, rows, 33), expected) << "limit " << limit;
  }
}

// One batch longer than the rows read at a time, through a selection of
// its rows, keyed also on a column past its width (NULL in every row): the
// selected rows' best, ties in arrival order.
TEST(Order, TopNReadsSelectedRowsOfLongBatches) {
  std::mt19937_64 rng(5);
  const std::vector<OwnedRow> rows = random_rows(rng, 3 * kBatchRows + 17);
  // The columns hold views into rows, so rows must stay alive and unchanged until the operator has
  // finished.
  std::vector<std::vector<Datum>> columns(3);
  for (const OwnedRow& r : rows)
    for (std::size_t c = 0; c < columns.size(); ++c) columns[c].push_back(r[c].view());
  std::vector<std::uint32_t> selection;
  std::vector<OwnedRow> selected;
  // Keeps positions 0, 2, 3, 5, 6 and so on; the selection holds positions in the full batch,
  // while selected is the list a reader of the batch should see.
  for (std::uint32_t n = 0; n < rows.size(); ++n)
    if (n % 3 != 1) {
      selection.push_back(n);
      selected.push_back(rows[n]);
    }
  // The row count is that of the full columns, not of the selection.
  Batch batch{{}, rows.size(), std::span<const std::uint32_t>(selection)};
  for (const std::vector<Datum>& c : columns) batch.columns.push_back(Vector::values(c));
  // Column 5 is past the three columns, so the first key ties everywhere and the later keys
  // decide.
  const std::vector<SortKey> keys{{Collation::Binary, 5, false, true}, {Collation::RTrim, 0, true, true},
                                  {Collation::Binary, 1, false, false}};
  for (std::uint64_t limit : {1u, 7u, 300u}) {
    auto keep = std::make_unique<Keep>();
    Keep* seen = keep.get();
    ops::order::TopN top(keys, limit, std::move(keep));
    ASSERT_TRUE(top.push(batch));
    ASSERT_TRUE(top.finish());
    std::vector<OwnedRow> expected = stable_sorted(selected, keys);
    // Needs at least as many selected rows as the largest limit, 300, or resize would add empty
    // rows.
    expected.resize(limit);
    EXPECT_EQ(*seen->rows, expected) << "limit " << limit;
  }
}

TEST(Order, SortChargesTheBudget) {
  const BudgetLimits limits{.max_bytes = 100};
  // Held in a named local to last through the pushes; a discarded temporary would be gone before
  // the first row.
  auto guard = budget::arm(limits, std::make_shared<std::atomic<bool>>(false));
  auto keep = std::make_unique<Keep>();
  // With no spill target the rows must stay in memory, so twenty of them outgrow the 100 bytes and
  // the push itself fails.
  ops::order::Sort sort({{Collation::Binary, 0, false, true}}, std::move(keep), nullptr);
  std::vector<OwnedRow> rows;
  for (int k = 0; k < 20; ++k) rows.push_back(row({i(k)}));
  const Result<bool> pushed = ops::collect::emit_rows(rows, sort);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().extended_code, 9);
}

}  // namespace
}  // namespace qv::exec
