/*
 * Checks the store of bound statement parameters: which numbers may be bound, what reads return,
 * and what copies, clones and reruns share or drop. Values sit in slots numbered from 1 behind a
 * shared, lockable handle, beside rows kept under a key and rows supplied once. A copy shares both
 * slots and rows, while a clone has its own slots and shares the kept rows. An exception thrown
 * while the slots are locked leaves them broken, and reads then fail until a rebind replaces them.
 */
#include "exec/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace qv::exec::physical::params {
namespace {

Value integer(std::int64_t v) { return Value::integer(v); }

TEST(Params, BindingRespectsTheHighestNumber) {
  Params p;
  p.max_parameter = 2;
  EXPECT_FALSE(p.try_set(3, integer(1)));
  EXPECT_FALSE(p.try_set(0, integer(1)));
  EXPECT_TRUE(p.try_set(2, integer(7)));
  // The length is the highest number set, so binding only 2 gives 2, with slot 1 unbound.
  EXPECT_EQ(p.len(), 2u);
  Params open;
  EXPECT_TRUE(open.try_set(5000, integer(1)));
  EXPECT_TRUE(open.get(4999)->is_null());
  EXPECT_EQ(open.get(5000)->as_integer(), 1);
  // Unlike try_set at 5000, this number reads back but does not count: the length stays 5000.
  open.set(100000, integer(9));
  EXPECT_EQ(open.len(), 5000u);
  EXPECT_EQ(open.get(100000)->as_integer(), 9);
  EXPECT_TRUE(open.get(100001)->is_null());
}

TEST(Params, ValuesBoundInAnyOrderLandInTheirSlots) {
  // The orders cover a repeated number and gaps: after {9, 1, 2, 3} the length is 9 and slots 4 to
  // 8 read NULL.
  const std::vector<std::vector<std::uint32_t>> orders = {
      {1, 2, 3}, {3, 2, 1}, {2, 3, 1}, {1, 3, 2, 3}, {9, 1, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  for (const std::vector<std::uint32_t>& order : orders) {
    Params p;
    std::uint32_t highest = 0;
    for (std::uint32_t number : order) {
      p.set(number, integer(number * 10));
      highest = std::max(highest, number);
    }
    ASSERT_EQ(p.len(), highest);
    for (std::uint32_t number = 1; number <= highest; ++number) {
      const bool bound = std::ranges::find(order, number) != order.end();
      EXPECT_EQ(p.get(number)->is_null(), !bound) << number;
      if (bound) {
        EXPECT_EQ(p.get(number)->as_integer(), number * 10) << number;
      }
    }
  }
}

// A copy shares its original's slots and rows, and keeps them when the original goes.
TEST(Params, ACopySharesItsOriginalsPartsAndOutlivesIt) {
  // The optional lets the test destroy the original midway, leaving the copy as the holder of the
  // rows.
  std::optional<Params> original(std::in_place);
  original->set(1, integer(1));
  Params copy = *original;
  // Written after the copy was made, so the copy can see it only through shared slots.
  original->set(2, integer(2));
  original->keep_shared_rows(7, RowSet{{OwnedDatum::integer(3)}});
  original->supply_rows(RowSet{{OwnedDatum::integer(4)}});
  const SharedSlots slots = original->slots();
  original.reset();
  EXPECT_EQ(copy.slots(), slots);
  EXPECT_EQ(copy.get(2)->as_integer(), 2);
  ASSERT_TRUE(copy.shared_rows(7));
  EXPECT_EQ(copy.shared_rows(7)->size(), 1u);
  const std::optional<RowSet> supplied = copy.take_supplied_rows();
  ASSERT_TRUE(supplied);
  EXPECT_EQ(supplied->size(), 1u);
}

TEST(Params, ReadsAreCountedAndContextsAdvance) {
  Params p = Params::from_values({integer(1)});
  EXPECT_TRUE(p.get(0)->is_null());
  EXPECT_EQ(p.reads(), 1u);
  p.context.random_state = 42;
  const ScalarContext a = p.next_context();
  const ScalarContext b = p.next_context();
  EXPECT_NE(a.random_state, b.random_state);
  // A read of number 0 counts although it gives NULL, and each next_context counts as one more: 1
  // + 2 = 3.
  EXPECT_EQ(p.reads(), 3u);
}

TEST(Params, ClonesHaveOwnSlotsButShareRows) {
  Params p = Params::from_values({integer(1)});
  Params c = p.clone();
  c.set(1, integer(2));
  EXPECT_EQ(p.get(1)->as_integer(), 1);
  c.keep_shared_rows(7, RowSet{{OwnedDatum::integer(3)}});
  ASSERT_TRUE(p.shared_rows(7));
  EXPECT_EQ(p.shared_rows(7)->size(), 1u);
  // Forgetting through one clone empties the store for the other as well.
  p.forget_shared_rows();
  EXPECT_FALSE(c.shared_rows(7));
  c.keep_shared_rows(7, RowSet{{OwnedDatum::integer(3)}});
  c.context.random_state = 1;  // another context: the store is emptied first
  c.keep_shared_rows(8, RowSet{});
  EXPECT_FALSE(c.shared_rows(7));
  EXPECT_TRUE(c.shared_rows(8));
}

TEST(Params, BrokenSlotsFailReadsInsteadOfGivingNull) {
  Params p = Params::from_values({integer(1)});
  try {
    // The exception destroys the guard while unwinding, and that is what marks the slots as
    // broken.
    auto guard = p.slots()->lock();
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  ASSERT_TRUE(p.slots_broken());
  const Result<Value> read = p.get(1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().extended_code, code::kNoMem);
  EXPECT_FALSE(p.try_set(1, integer(2)));
  // Broken slots count as empty even though a value had been bound.
  EXPECT_EQ(p.len(), 0u);
  EXPECT_TRUE(p.is_empty());
}

TEST(Params, ARunAgainKeepsOnlyTheNewBindings) {
  Params p;
  // An empty entry means that number is not bound; the position plus one is the parameter's
  // number.
  const std::vector<std::optional<Value>> first = {integer(1), std::nullopt, integer(3)};
  p.rebind_for_run(first);
  const SharedSlots slots = p.slots();
  EXPECT_EQ(p.len(), 3u);
  EXPECT_TRUE(p.get(2)->is_null());
  // What a run leaves behind.
  p.set(kFirstInternal, integer(9));
  p.max_parameter = 1;
  p.context.random_state = 5;
  p.context.case_sensitive_like = true;
  p.connection_flags = {true, true};
  p.keep_shared_rows(7, RowSet{{OwnedDatum::integer(3)}});
  p.supply_rows(RowSet{{OwnedDatum::integer(4)}});
  // A read made before the rebind, there to show that the count starts again.
  ASSERT_TRUE(p.get(0));
  const std::vector<std::optional<Value>> second = {std::nullopt, integer(2), std::nullopt};
  p.rebind_for_run(second);
  // The same slots (a kept chain reads them there), holding only the new values.
  EXPECT_EQ(p.slots(), slots);
  EXPECT_EQ(p.len(), 2u);  // as setting ?2 alone makes
  EXPECT_TRUE(p.get(1)->is_null());
  EXPECT_EQ(p.get(2)->as_integer(), 2);
  EXPECT_TRUE(p.get(3)->is_null());
  EXPECT_TRUE(p.get(kFirstInternal)->is_null());
  EXPECT_FALSE(p.max_parameter);
  EXPECT_EQ(p.context, ScalarContext{});
  EXPECT_EQ(p.connection_flags, std::make_pair(false, false));
  EXPECT_FALSE(p.shared_rows(7));
  EXPECT_FALSE(p.take_supplied_rows());
  // Reads of 1, 2, 3 and kFirstInternal. Had the rebind kept the old count, the two earlier reads
  // would make it 6.
  EXPECT_EQ(p.reads(), 4u);  // the four reads since
  p.rebind_for_run({});
  EXPECT_TRUE(p.is_empty());
  // Slots a failed holder left half-changed are not taken again.
  try {
    auto guard = p.slots()->lock();
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  ASSERT_TRUE(p.slots_broken());
  p.rebind_for_run(first);
  EXPECT_FALSE(p.slots_broken());
  // The old handle is still held in slots, so its address cannot be reused and the inequality
  // proves new slots were made.
  EXPECT_NE(p.slots(), slots);
  EXPECT_EQ(p.get(3)->as_integer(), 3);
}

}  // namespace
}  // namespace qv::exec::physical::params
