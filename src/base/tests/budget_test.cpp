/*
 * Exercises the per-thread budget that a guard arms and its destruction takes away: row and byte
 * caps, a deadline and a shared cancel flag. Each test arms a budget, charges it through spend or
 * materialise or polls it with check, then reads the outcome from the returned error and from
 * spent(). The guard has to stay in scope while charges are made, because leaving the scope brings
 * back whatever the thread had before. The program's operator new is replaced by a counting one,
 * which the test of allocation-free charging reads.
 */
#include "base/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

// Counts this program's heap allocations, to show the charging path allocates nothing.
namespace {
// Atomic because tests here start threads, and these allocate too; relaxed order is enough for a
// plain count.
std::atomic<std::uint64_t> g_allocations{0};
}
// Replaces the global operator for the whole test program; the default array form forwards here,
// so it is counted as well. A request for 0 bytes asks malloc for 1, since malloc(0) may return
// null and that would be taken for exhaustion.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv {
namespace {

using namespace std::chrono_literals;

CancelFlag new_flag(bool set = false) { return std::make_shared<std::atomic<bool>>(set); }

// A refusal carries the bare message for users and a detail with a machine-readable tag in front,
// such as "budget=rows this request ...".
void expect_stop(const Result<void>& r, BudgetKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().extended_code, code::kInterrupt);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_EQ(r.error().to_string(), message);
  // Indexed by the enum's value, so the order must follow BudgetKind.
  const char* words[] = {"rows", "bytes", "time", "cancelled"};
  EXPECT_EQ(r.error().detail(), std::string("budget=") + words[static_cast<int>(kind)] + " " + message);
  EXPECT_EQ(budget::exceeded_kind(r.error()), kind);
}

TEST(Budget, UnarmedThreadAlwaysPasses) {
  EXPECT_FALSE(budget::armed());
  EXPECT_TRUE(budget::check());
  EXPECT_TRUE(budget::spend(UINT64_MAX, UINT64_MAX));
  EXPECT_TRUE(budget::materialise(UINT64_MAX));
  EXPECT_EQ(budget::spent(), (BudgetSpent{0, 0}));
}

TEST(Budget, SpendChecksRowsBeforeBytes) {
  auto flag = new_flag(true);  // spend never looks at the flag
  {
    // The flag is already set, and arm would clear it; this form keeps it, so the charges below
    // really run under a cancelled budget.
    auto guard = budget::arm_as_it_stands({.max_rows = 3, .max_bytes = 10}, flag);
    EXPECT_TRUE(budget::armed());
    EXPECT_TRUE(budget::spend(3, 10));
    // Both caps are passed here, 3 + 1 = 4 rows over 3 and 10 + 1 = 11 bytes over 10, and the rows
    // are the ones reported.
    expect_stop(budget::spend(1, 1), BudgetKind::Rows,
                "this request produced 4 rows, past the 3 it was allowed. Ask for fewer with a WHERE clause or a "
                "LIMIT.");
    EXPECT_EQ(budget::spent(), (BudgetSpent{4, 11}));  // a refused charge stays counted
  }
  EXPECT_FALSE(budget::armed());
  {
    auto guard = budget::arm({.max_bytes = 5}, flag);
    expect_stop(budget::spend(1000, 6), BudgetKind::Bytes,
                "this request produced 6 bytes of row data, past the 5 it was allowed. Ask for fewer columns or "
                "fewer rows.");
    // No row cap: the row counter saturates, and the byte cap still refuses.
    const auto again = budget::spend(UINT64_MAX, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(budget::exceeded_kind(again.error()), BudgetKind::Bytes);
    EXPECT_EQ(budget::spent(), (BudgetSpent{UINT64_MAX, 6}));
  }
}

TEST(Budget, MaterialiseCountsBytesOnly) {
  // A row cap of 0 allows no row at all, yet materialise passes, as it adds only bytes: 60 fits in
  // 100, then 60 + 60 = 120 does not.
  auto guard = budget::arm({.max_rows = 0, .max_bytes = 100}, new_flag());
  EXPECT_TRUE(budget::materialise(60));
  expect_stop(budget::materialise(60), BudgetKind::Bytes,
              "this request produced 120 bytes of row data, past the 100 it was allowed. Ask for fewer columns or "
              "fewer rows.");
  EXPECT_EQ(budget::spent(), (BudgetSpent{0, 120}));
}

TEST(Budget, CancellationStopsCheckAndMaterialiseButNotSpend) {
  auto flag = new_flag();
  auto guard = budget::arm({.max_bytes = 10}, flag);
  // Joining at once guarantees that the store is visible to the checks below.
  std::thread([flag] { flag->store(true); }).join();
  const std::string cancelled = "this request was cancelled.";
  expect_stop(budget::check(), BudgetKind::Cancelled, cancelled);
  // 1000 bytes would also break the cap of 10; the cancellation is reported because the flag is
  // looked at before the charge.
  expect_stop(budget::materialise(1000), BudgetKind::Cancelled, cancelled);  // nothing added
  EXPECT_EQ(budget::spent().bytes, 0u);
  EXPECT_TRUE(budget::spend(1, 1));
}

TEST(Budget, ArmClearsAnEarlierCancellationArmAsItStandsKeepsIt) {
  auto flag = new_flag(true);
  {
    auto guard = budget::arm({}, flag);
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(budget::check());
  }
  flag->store(true);
  auto guard = budget::arm_as_it_stands({}, flag);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(budget::check());
}

TEST(Budget, DeadlineStopsCheckAndMaterialise) {
  const std::string late = "this request ran past the time it was allowed.";
  {
    // A timeout of zero has run out by the first check.
    auto guard = budget::arm({.timeout = 0ns}, new_flag());
    expect_stop(budget::check(), BudgetKind::Time, late);
    expect_stop(budget::materialise(5), BudgetKind::Time, late);
    EXPECT_TRUE(budget::spend(1, 1));  // spend never reads the clock
    // Only the spend shows: the 5 bytes refused for lateness were never added.
    EXPECT_EQ(budget::spent(), (BudgetSpent{1, 1}));
  }
  {
    auto guard = budget::arm({.timeout = -1h}, new_flag());  // already past
    expect_stop(budget::check(), BudgetKind::Time, late);
  }
  {
    // A deadline that does not fit the clock is no deadline at all.
    auto guard = budget::arm({.timeout = std::chrono::nanoseconds::max()}, new_flag());
    EXPECT_TRUE(budget::check());
  }
  {
    auto guard = budget::arm({.timeout = 1h}, nullptr);  // no cancel flag is fine too
    EXPECT_TRUE(budget::check());
  }
}

TEST(Budget, NestedArmingRestoresTheOuterBudget) {
  auto outer_flag = new_flag();
  auto outer = budget::arm({.max_rows = 10}, outer_flag);
  ASSERT_TRUE(budget::spend(4, 40));
  {
    auto inner = budget::arm({.max_rows = 1, .timeout = 0ns}, new_flag());
    EXPECT_EQ(budget::spent(), (BudgetSpent{0, 0}));
    EXPECT_FALSE(budget::check());
    EXPECT_FALSE(budget::spend(2, 0));
    // Destroyed before inner, this guard puts the outer budget back; inner, now moved from, must
    // then do nothing, or the outer state would be lost.
    auto moved = std::move(inner);  // a moved guard restores once
  }
  EXPECT_EQ(budget::spent(), (BudgetSpent{4, 40}));
  EXPECT_TRUE(budget::check());
  // 4 + 6 reaches the cap of 10 exactly, which is allowed; one more row is not.
  EXPECT_TRUE(budget::spend(6, 0));
  EXPECT_FALSE(budget::spend(1, 0));
  // The two owners are the local variable and this thread's slot, so nesting neither dropped nor
  // leaked a reference.
  EXPECT_EQ(outer_flag.use_count(), 2);
}

TEST(Budget, EachThreadHasItsOwnSlot) {
  auto flag = new_flag();
  auto guard = budget::arm({.max_rows = 1}, flag);
  ASSERT_TRUE(budget::spend(1, 0));
  std::thread([flag] {
    EXPECT_FALSE(budget::armed());
    // The same flag under a separate cap: 50 rows pass here although the other thread has used up
    // its single row.
    auto inner = budget::arm({.max_rows = 100}, flag);
    EXPECT_TRUE(budget::spend(50, 0));
  }).join();
  EXPECT_EQ(budget::spent().rows, 1u);
  EXPECT_EQ(flag.use_count(), 2);  // the other thread's slot let go of the flag
}

TEST(Budget, ChargingAllocatesNothingOnSuccess) {
  auto guard = budget::arm({.max_rows = 1000000, .max_bytes = 1000000, .timeout = 1h}, new_flag());
  // Taken after arming, because making the flag allocates. The loop charges 1000 rows and 1000 *
  // (10 + 10) = 20000 bytes, well inside the caps, so no error is built.
  const std::uint64_t before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(budget::check());
    ASSERT_TRUE(budget::spend(1, 10));
    ASSERT_TRUE(budget::materialise(10));
  }
  EXPECT_EQ(g_allocations.load(), before);
}

TEST(Budget, ExceededKindReadsTheFirstWordAfterTheTag) {
  struct Case {
    std::string detail;
    std::optional<BudgetKind> kind;
  };
  // The tag must open the detail, spaces after it (Unicode ones included) are skipped, and the
  // next word must match whole and in lower case: "timeout" and "Time" name no kind.
  const Case cases[] = {
      {"budget=time this request ran past the time it was allowed.", BudgetKind::Time},
      {"budget=rows", BudgetKind::Rows},
      {"budget=  \t bytes x", BudgetKind::Bytes},
      {"budget=\u3000cancelled\u00a0more", BudgetKind::Cancelled},
      {"budget=      ", std::nullopt},
      {"budget=", std::nullopt},
      {"budget=timeout", std::nullopt},
      {"budget=Time", std::nullopt},
      {"budget=sometime", std::nullopt},
      {" budget=time", std::nullopt},
      {"budget", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budget::exceeded_kind(DbError::detailed(code::kInterrupt, c.detail)), c.kind) << c.detail;
  }
  EXPECT_EQ(budget::exceeded_kind(DbError(code::kInterrupt)), std::nullopt);
  // Text attached through with_text is not read as a tag, even when it has the same characters.
  EXPECT_EQ(budget::exceeded_kind(DbError::with_text(code::kInterrupt, "budget=time")), std::nullopt);
}

}  // namespace
}  // namespace qv
