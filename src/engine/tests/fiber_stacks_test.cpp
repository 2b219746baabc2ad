// The stacks fibers run on are kept for the process: a statement stepped
// after another ended maps no new stack, on the same thread or another; a
// statement reset while it is still making rows gives its stack back; and
// more statements paused at once than the kept stacks still each read their
// whole result, the stacks beyond the bound unmapped as they end.

#include <gtest/gtest.h>

#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.h"
#include "engine/fiber.h"
#include "engine/fiber_stacks.h"

namespace qv::engine {
namespace {

constexpr std::int64_t kRows = 3000;

// A database in memory holding t(a, b) with rows 1..kRows, b = a * 2.
connect::Database filled() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  const Result<void> made = c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) + ") INSERT INTO t SELECT i, i * 2 FROM n;");
  EXPECT_TRUE(made) << made.error().to_string();
  return std::move(*db);
}

connect::Statement scan(connect::Database& db) {
  auto s = db.connect().prepare("SELECT a, b FROM t");
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

// Steps once and checks the row is the first.
void step_first(connect::Statement& s) {
  const Result<bool> more = s.step();
  ASSERT_TRUE(more) << more.error().to_string();
  ASSERT_TRUE(*more);
  EXPECT_EQ(s.borrowed_column(0).as_integer(), 1);
}

// Steps to the end; the rows read, each checked.
std::int64_t step_rest(connect::Statement& s, std::int64_t read) {
  for (;;) {
    const Result<bool> more = s.step();
    EXPECT_TRUE(more) << more.error().to_string();
    if (!more || !*more) return read;
    ++read;
    EXPECT_EQ(s.borrowed_column(0).as_integer(), read);
    EXPECT_EQ(s.borrowed_column(1).as_integer(), read * 2);
  }
}

// One statement stepped once and reset, then one stepped to its end.
void run_two(connect::Database& db) {
  connect::Statement first = scan(db);
  step_first(first);
  first.reset();
  connect::Statement whole = scan(db);
  step_first(whole);
  EXPECT_EQ(step_rest(whole, 1), kRows);
}

TEST(FiberStacks, AStackGivenBackIsTakenOnAnotherThread) {
  constexpr std::size_t kSize = std::size_t{8} << 20;
  boost::context::stack_context stack = fiber_stacks::take(kSize);
  ASSERT_NE(stack.sp, nullptr);
  EXPECT_GE(stack.size, kSize);
  fiber_stacks::give_back(stack);
  const fiber_stacks::Counts before = fiber_stacks::counts();
  EXPECT_GE(before.kept, 1u);
  std::thread other([&] {
    boost::context::stack_context taken = fiber_stacks::take(kSize);
    EXPECT_GE(taken.size, kSize);
    fiber_stacks::give_back(taken);
  });
  other.join();
  const fiber_stacks::Counts after = fiber_stacks::counts();
  EXPECT_EQ(after.mapped, before.mapped);
  EXPECT_EQ(after.kept, before.kept);
}

TEST(FiberStacks, StatementsAfterTheFirstMapNoStack) {
  connect::Database db = filled();
  run_two(db);
  const fiber_stacks::Counts warm = fiber_stacks::counts();
  for (int i = 0; i < 20; ++i) run_two(db);
  EXPECT_EQ(fiber_stacks::counts().mapped, warm.mapped);

  // Threads of the same stack size: the second takes what the first gave back.
  const auto on_a_thread = [] {
    std::thread worker([] {
      connect::Database own = filled();
      run_two(own);
    });
    worker.join();
  };
  on_a_thread();
  const fiber_stacks::Counts after_one = fiber_stacks::counts();
  on_a_thread();
  on_a_thread();
  EXPECT_EQ(fiber_stacks::counts().mapped, after_one.mapped);
}

// The stacks that left the kept ones (taken, or mapped anew) from `from` to `to`.
std::int64_t taken_between(const fiber_stacks::Counts& from, const fiber_stacks::Counts& to) {
  return static_cast<std::int64_t>(from.kept) - static_cast<std::int64_t>(to.kept) +
         static_cast<std::int64_t>(to.mapped - from.mapped);
}
// The stacks given back (kept, or unmapped beyond the bound) from `from` to `to`.
std::int64_t given_back_between(const fiber_stacks::Counts& from, const fiber_stacks::Counts& to) {
  return static_cast<std::int64_t>(to.kept) - static_cast<std::int64_t>(from.kept) +
         static_cast<std::int64_t>(to.unmapped - from.unmapped);
}

TEST(FiberStacks, AResetInTheMiddleGivesTheStackBack) {
  connect::Database db = filled();
  connect::Statement s = scan(db);
  const fiber_stacks::Counts idle = fiber_stacks::counts();
  step_first(s);
  // The run waits between steps on the stack it took.
  const fiber_stacks::Counts paused = fiber_stacks::counts();
  EXPECT_EQ(taken_between(idle, paused), 1);
  s.reset();
  EXPECT_EQ(given_back_between(paused, fiber_stacks::counts()), 1);
  // Stepped again, it starts over and reads every row.
  step_first(s);
  EXPECT_EQ(step_rest(s, 1), kRows);
}

// A query by an equality on an index key that is not unique ends within its
// first step when its rows are few: that step holds no stack. One whose rows
// go past the first part waits between steps on a stack of its own.
TEST(FiberStacks, AnIndexEqualityOfFewRowsTakesNoStack) {
  connect::Database db = filled();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE INDEX tb ON t(b); UPDATE t SET b = 7 WHERE a <= 40;"));
  auto s = c.prepare("SELECT a FROM t WHERE b = ?1");
  ASSERT_TRUE(s);
  const auto rows_after_first = [&](std::int64_t b, std::int64_t& taken) {
    const fiber_stacks::Counts before = fiber_stacks::counts();
    EXPECT_TRUE(s->bind(1, Value::integer(b)));
    Result<bool> row = s->step();
    EXPECT_TRUE(row && *row) << b;
    taken = taken_between(before, fiber_stacks::counts());
    std::int64_t rows = 1;
    for (row = s->step(); row && *row; row = s->step()) ++rows;
    EXPECT_TRUE(row) << b;
    return rows;
  };
  std::int64_t taken = -1;
  EXPECT_EQ(rows_after_first(100, taken), 1);  // a = 50 alone
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(rows_after_first(7, taken), 40);
  EXPECT_EQ(taken, 1);
}

TEST(FiberStacks, MorePausedStatementsThanKeptStacksEachReadTheirRows) {
  constexpr std::size_t kOpen = 3 * fiber_stacks::kKept;
  std::vector<connect::Database> dbs;
  std::vector<connect::Statement> open;
  for (std::size_t i = 0; i < kOpen; ++i) dbs.push_back(filled());
  const fiber_stacks::Counts before = fiber_stacks::counts();
  for (connect::Database& db : dbs) {
    open.push_back(scan(db));
    step_first(open.back());
  }
  // Every run is paused on a stack of its own.
  const fiber_stacks::Counts all_paused = fiber_stacks::counts();
  EXPECT_EQ(taken_between(before, all_paused), static_cast<std::int64_t>(kOpen));
  // Stepped in turns, each reads its own rows in order.
  std::vector<std::int64_t> read(kOpen, 1);
  for (std::int64_t round = 0; round < 100; ++round) {
    for (std::size_t i = 0; i < kOpen; ++i) {
      const Result<bool> more = open[i].step();
      ASSERT_TRUE(more && *more);
      EXPECT_EQ(open[i].borrowed_column(0).as_integer(), ++read[i]);
    }
  }
  for (std::size_t i = 0; i < kOpen; ++i) EXPECT_EQ(step_rest(open[i], read[i]), kRows) << i;
  // Every stack came back: the bound's worth kept, the rest unmapped.
  const fiber_stacks::Counts after = fiber_stacks::counts();
  EXPECT_EQ(given_back_between(all_paused, after), static_cast<std::int64_t>(kOpen));
  EXPECT_EQ(after.kept, fiber_stacks::kKept);
}

TEST(FiberStacks, FibersEndedOnOtherThreadsKeepTheBound) {
  // Fibers made, paused and ended on several threads at once.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        int steps = 0;
        Fiber fiber([&](Fiber& self) {
          ++steps;
          self.pause();
          ++steps;
        });
        fiber.resume();
        fiber.resume();
        EXPECT_TRUE(fiber.finished());
        EXPECT_EQ(steps, 2);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(fiber_stacks::counts().kept, fiber_stacks::kKept);
}

}  // namespace
}  // namespace qv::engine
