// A result known to pass the connection's length limit is refused with
// "string or blob too big" before it is built; one at the limit is made.

#include <gtest/gtest.h>

#include "engine/connect.h"
#include "engine/state.h"

namespace qv::engine {
namespace {

// Opens an in-memory database, lowers its length limit to 100 bytes and runs pairs of queries
// around that limit. The first of a pair must fail with the exact message, the second must return
// its single row. The pairs cover blobs, padded text, replace, concatenation and the group_concat
// aggregate, because each computes its result's length in its own way.
TEST(LengthLimit, ResultsPastTheLimitAreRefusedAndAtTheLimitMade) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE w(v); INSERT INTO w SELECT 'abcdefghij' FROM generate_series(1, 10)"));
  db->state().settings().limits.set(Limit::Length, 100);
  struct Case {
    const char* past;      // gives 101 bytes or more
    const char* at_limit;  // gives exactly 100
  };
  // The sizes add up by hand: replace turns 21 letters into 105 bytes and 20 into 100, concat_ws
  // gives 50 + 2 + 49 = 101 against 50 + 2 + 48 = 100, and the ten 10-byte rows of w make 100
  // bytes alone but 109 with nine separators.
  const Case cases[] = {
      {"SELECT zeroblob(101)", "SELECT zeroblob(100)"},
      {"SELECT randomblob(101)", "SELECT randomblob(100)"},
      {"SELECT printf('%.*c', 101, 'x')", "SELECT printf('%.*c', 100, 'x')"},
      {"SELECT printf('%50s%51s', 'a', 'b')", "SELECT printf('%50s%50s', 'a', 'b')"},
      {"SELECT replace(printf('%.*c', 21, 'a'), 'a', 'xxxxx')", "SELECT replace(printf('%.*c', 20, 'a'), 'a', 'xxxxx')"},
      {"SELECT concat(printf('%.*c', 60, 'a'), printf('%.*c', 41, 'b'))",
       "SELECT concat(printf('%.*c', 60, 'a'), printf('%.*c', 40, 'b'))"},
      {"SELECT concat_ws('--', printf('%.*c', 50, 'a'), printf('%.*c', 49, 'b'))",
       "SELECT concat_ws('--', printf('%.*c', 50, 'a'), printf('%.*c', 48, 'b'))"},
      {"SELECT group_concat(v, '-') FROM w", "SELECT group_concat(v, '') FROM w"},
      {"SELECT group_concat(v, printf('%.*c', 1, '-')) FROM w", "SELECT group_concat(v, printf('%s', '')) FROM w"},
  };
  for (const Case& one : cases) {
    auto past = c.query(one.past);
    ASSERT_FALSE(past) << one.past;
    EXPECT_EQ(std::string(past.error().message()), "string or blob too big") << one.past;
    auto made = c.query(one.at_limit);
    ASSERT_TRUE(made) << one.at_limit << ": " << made.error().to_string();
    ASSERT_EQ(made->rows.size(), 1u);
  }
}

}  // namespace
}  // namespace qv::engine
