// A cancel reaches every long loop of a statement: joins that walk the inner
// side per outer row, nested loops over held rows, table functions without
// end and per-row work over them, recursive queries. Each shape is cancelled
// while it runs; the cancel must land (a generous bound, not a speed aim).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "driver/connection.h"

namespace qv::driver {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Cancel, LandsInEveryShapeOfLongStatement) {
  auto db = Database::open(":memory:", {});
  ASSERT_TRUE(db.has_value());
  Connection setup = db->connect();
  auto made = setup.execute_batch(
      "CREATE TABLE a(x); CREATE TABLE b(y);"
      "INSERT INTO a SELECT value FROM generate_series(1, 20000);"
      "INSERT INTO b SELECT value FROM generate_series(1, 20000);");
  ASSERT_TRUE(made) << made.error().display();
  const char* shapes[] = {
      "SELECT count(*) FROM a, b WHERE a.x + b.y = -1",
      "SELECT count(*) FROM a JOIN b ON a.x % 7 = b.y % 5 AND a.x * 2 <> b.y * 3 + 1",  // ~57M hashed pairs
      // Expressions of one side each, in a comparison no hash or index key answers.
      "SELECT count(*) FROM a JOIN b ON a.x * 2 < b.y * 3 - 70000 AND a.x % 7 <> b.y % 5",
      "SELECT count(*) FROM a, b, a AS c WHERE a.x + b.y + c.x = -1",
      "SELECT count(*) FROM generate_series(1, 100000) AS s, b WHERE s.value + b.y = -1",
      "SELECT sum(length(printf('%d%d', value, value))) FROM generate_series(1, 2000000000)",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT sum(x) FROM c",
      "WITH h(v) AS MATERIALIZED (SELECT x FROM a) SELECT count(*) FROM h AS p, h AS q WHERE p.v + q.v = -1",
  };
  for (const char* sql : shapes) {
    SCOPED_TRACE(sql);
    Connection c = db->connect();
    auto running = std::async(std::launch::async, [&] { return c.query_all(sql, {}); });
    // Well into the statement, then cancelled until it ends.
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it ended uncancelled";
    const Clock::time_point asked = Clock::now();
    while (running.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      db->cancel();
      // Every loop looks at the flag at least once a batch, so it lands within
      // milliseconds; the bound only keeps a statement that never looks from
      // running on (the shapes without an end) until the test program's timeout.
      ASSERT_LT(Clock::now() - asked, std::chrono::seconds(60)) << "the cancel never landed";
    }
    auto rows = running.get();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().status, Status::Interrupted) << rows.error().display();
  }
}

}  // namespace
}  // namespace qv::driver
