// The binder's lists are kept between statements: each compile takes the
// last one's and gives them back, a failed bind's too.
#include <gtest/gtest.h>

#include "engine/connect.h"
#include "engine/plan_cache.h"

namespace qv::engine {
namespace {

TEST(ParseScratch, NextCompileReusesTheLists) {
  connect::Database db = *connect::Database::open(":memory:");
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a, b)"));
  PlanCache& plans = db.state().plans();
  ASSERT_TRUE(c.prepare("SELECT t.a, u.b FROM t, t AS u, t AS v"));
  ASSERT_TRUE(plans.holds_scratch());
  std::optional<sql::BinderScratch> scratch = plans.take_scratch();
  const std::size_t capacity = scratch->sources.capacity();
  EXPECT_GE(capacity, 3u);
  const sql::BoundSource* storage = scratch->sources.data();
  plans.recycle_parse(std::move(*scratch));
  // The next statement binds into the same storage, emptied first.
  ASSERT_TRUE(c.prepare("SELECT a FROM t WHERE b = 1"));
  scratch = plans.take_scratch();
  ASSERT_TRUE(scratch);
  EXPECT_EQ(scratch->sources.data(), storage);
  EXPECT_EQ(scratch->sources.capacity(), capacity);
  plans.recycle_parse(std::move(*scratch));
  // A statement the binder refuses gives its lists back as well.
  EXPECT_FALSE(c.prepare("SELECT nothing FROM t"));
  EXPECT_TRUE(plans.holds_scratch());
}

}  // namespace
}  // namespace qv::engine
