// describe counts the rows of what it describes for a bounded time: a view
// without end in someone else's file does not hold the command forever.

#include <gtest/gtest.h>

#include "fixture.h"

namespace qv::front::testing {
namespace {

TEST(Describe, AViewWithoutEndIsDescribedWithoutItsCount) {
  ScratchDir dir;
  const std::string db = dir.file("v.qv");
  ASSERT_EQ(run_quorvandel({"--db", db, "exec",
                            "CREATE VIEW forever AS WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) "
                            "SELECT x FROM r"},
                           dir)
                .status,
            0);
  const Finished got = run_quorvandel({"--db", db, "describe", "forever"}, dir);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out.rfind("forever: 1 column, rows not counted within 5 seconds\n", 0), 0u) << got.out;
}

}  // namespace
}  // namespace qv::front::testing
