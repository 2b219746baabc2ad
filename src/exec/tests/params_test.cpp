#include "exec/params.h"

#include <gtest/gtest.h>

#include <new>

namespace qv::exec::physical::params {
namespace {

Value integer(std::int64_t v) { return Value::integer(v); }

TEST(Params, BindingRespectsTheHighestNumber) {
  Params p;
  p.max_parameter = 2;
  EXPECT_FALSE(p.try_set(3, integer(1)));
  EXPECT_FALSE(p.try_set(0, integer(1)));
  EXPECT_TRUE(p.try_set(2, integer(7)));
  EXPECT_EQ(p.len(), 2u);
  Params open;
  EXPECT_TRUE(open.try_set(5000, integer(1)));
  EXPECT_TRUE(open.get(4999)->is_null());
  EXPECT_EQ(open.get(5000)->as_integer(), 1);
  open.set(100000, integer(9));
  EXPECT_EQ(open.len(), 5000u);
  EXPECT_EQ(open.get(100000)->as_integer(), 9);
  EXPECT_TRUE(open.get(100001)->is_null());
}

TEST(Params, ReadsAreCountedAndContextsAdvance) {
  Params p = Params::from_values({integer(1)});
  EXPECT_TRUE(p.get(0)->is_null());
  EXPECT_EQ(p.reads(), 1u);
  p.context.random_state = 42;
  const ScalarContext a = p.next_context();
  const ScalarContext b = p.next_context();
  EXPECT_NE(a.random_state, b.random_state);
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
    auto guard = p.slots()->lock();
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  ASSERT_TRUE(p.slots_broken());
  const Result<Value> read = p.get(1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().extended_code, code::kNoMem);
  EXPECT_FALSE(p.try_set(1, integer(2)));
  EXPECT_EQ(p.len(), 0u);
  EXPECT_TRUE(p.is_empty());
}

}  // namespace
}  // namespace qv::exec::physical::params
