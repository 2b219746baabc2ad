// Rows a write holds past their bound go to the spill file and
// come back in the order they were added, the memory held staying within
// the bound; without a spill target they stay in memory, and a spill that
// fails fails the row that needed it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exec/testing/spill_doubles.h"
#include "exec/testing/sql_harness.h"
#include "exec/write/held_rows.h"
#include "tree/datum.h"

namespace qv::exec::dml {
namespace {

// Row i can be rebuilt from its number alone, so no expected rows need storing. row_of(27, 3)
// gives 27, "bbb27" (27 % 26 = 1 picks 'b') and 6.75; each fifth row has a null in place of its
// text. Quarters are exact in a double, so reals can be compared for equality.
OwnedRow row_of(std::int64_t i, std::size_t text_bytes) {
  OwnedRow row;
  row.push_back(OwnedDatum::integer(i));
  const std::string text = std::string(text_bytes, static_cast<char>('a' + i % 26)) + std::to_string(i);
  row.push_back(i % 5 == 0 ? OwnedDatum::null() : OwnedDatum::text(text));
  row.push_back(OwnedDatum::real(static_cast<double>(i) / 4));
  return row;
}

void expect_row(std::span<const Datum> got, std::int64_t i, std::size_t text_bytes) {
  const OwnedRow want = row_of(i, text_bytes);
  // A size mismatch must return here, since the loop indexes got by want's columns. It leaves only
  // this helper; the calling loop goes on.
  ASSERT_EQ(got.size(), want.size()) << "row " << i;
  for (std::size_t c = 0; c < want.size(); ++c) {
    EXPECT_EQ(got[c].kind(), want[c].kind()) << "row " << i << " column " << c;
    EXPECT_TRUE(got[c] == want[c].view()) << "row " << i << " column " << c;
  }
}

TEST(HeldRows, RowsPastTheBoundSpillAndComeBackInOrder) {
  struct Case {
    std::int64_t rows;
    std::size_t text_bytes;
    bool spill_target;
  };
  // With no rows, the first next must already report the end and take_all must give an empty list.
  const Case cases[] = {{0, 0, true}, {10, 3, true}, {60000, 40, true}, {3000, 2000, true}, {60000, 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows of " + std::to_string(c.text_bytes) + " bytes" +
                 (c.spill_target ? "" : ", no spill target"));
    testing::TestCatalog catalog;
    auto spill = std::make_shared<testing::MemorySpill>();
    if (c.spill_target) catalog.spill_ = spill;
    HeldRows rows;
    for (std::int64_t i = 0; i < c.rows; ++i) {
      ASSERT_TRUE(rows.add(row_of(i, c.text_bytes), catalog));
      if (c.spill_target) {
        // The bound is checked after every add, with 8 KiB of slack for rows of up to about 2000
        // text bytes.
        ASSERT_LT(rows.held_bytes(), HeldRows::kHeldBytes + 8 * 1024);
      }
    }
    EXPECT_EQ(rows.size(), static_cast<std::uint64_t>(c.rows));
    // A rough size per row, good enough only while each case lies far from the bound: 10 * 23 =
    // 230 against 60000 * 60 = 3600000.
    const bool past_the_bound = c.rows * static_cast<std::int64_t>(c.text_bytes + 20) >
                                static_cast<std::int64_t>(HeldRows::kHeldBytes);
    EXPECT_EQ(rows.spilled(), c.spill_target && past_the_bound);
    // Copied before the first next, so reading the original to its end must not shorten what the
    // copy gives.
    HeldRows copy = rows;
    std::vector<Datum> got;
    for (std::int64_t i = 0; i < c.rows; ++i) {
      // The outer result tells failure, the inner bool whether a row was read.
      auto more = rows.next(got);
      ASSERT_TRUE(more && *more) << "row " << i;
      expect_row(got, i, c.text_bytes);
    }
    auto end = rows.next(got);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    // A copy reads the same rows, whole.
    auto all = copy.take_all();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), static_cast<std::size_t>(c.rows));
    // Samples every 997th row: 61 of 60000, but only row 0 of 10.
    for (std::int64_t i = 0; i < c.rows; i += 997) expect_row(tree::datum::borrow_row((*all)[i]), i, c.text_bytes);
  }
}

TEST(HeldRows, ASpillThatFailsFailsTheRowThatNeededIt) {
  testing::TestCatalog catalog;
  auto spill = std::make_shared<testing::MemorySpill>();
  // Refuses the very first append.
  spill->appends_allowed = 0;
  catalog.spill_ = spill;
  HeldRows rows;
  bool failed = false;
  // Stops at the first failed add; the cap lies above the 60000 rows of this width that spill in
  // the test before.
  for (std::int64_t i = 0; i < 100000 && !failed; ++i) failed = !rows.add(row_of(i, 40), catalog);
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace qv::exec::dml
