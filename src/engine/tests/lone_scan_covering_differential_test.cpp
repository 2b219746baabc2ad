// Which index a lone scan of a table reads in the table's place, as
// EXPLAIN QUERY PLAN shows it, and the rows it then gives beside SQLite's:
// an index is taken when its entries carry every column the statement
// reads, wherever it reads them (the result, WHERE, ORDER BY, aggregates,
// a subquery that reads the row); never when one column is missing.

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

std::string plan_of(connect::Connection& c, const std::string& sql) {
  auto lines = c.query("EXPLAIN QUERY PLAN " + sql);
  if (!lines) return lines.error().to_string();
  std::string out;
  for (const tree::OwnedRow& row : lines->rows) {
    const tree::Datum detail = row.at(3).view();
    if (!out.empty()) out += "; ";
    out += std::string(reinterpret_cast<const char*>(detail.bytes().data()), detail.bytes().size());
  }
  return out;
}

TEST(LoneScanCoveringDifferential, IndexTakenOnlyWhenItsEntriesCarryEveryColumnRead) {
  EnginePair pair = testing::memory_pair();
  testing::run_script(pair, {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT, d REAL)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO t SELECT i, i % 17, printf('c-%03d', i % 41), i * 0.5 FROM n",
      "CREATE INDEX tb ON t(b)",
      "CREATE INDEX tcb ON t(c, b)",
  });
  struct Case {
    const char* sql;
    const char* plan;  // EXPLAIN QUERY PLAN's lines, joined by "; "
  };
  const Case cases[] = {
      {"SELECT a, b, c FROM t", "SCAN t USING COVERING INDEX tcb"},
      {"SELECT a, b, c, d FROM t", "SCAN t"},
      {"SELECT * FROM t", "SCAN t"},
      {"SELECT b FROM t", "SCAN t USING COVERING INDEX tb"},
      {"SELECT a, b FROM t", "SCAN t USING COVERING INDEX tb"},
      {"SELECT b, a FROM t WHERE b > 3", "SEARCH t USING COVERING INDEX tb (b>?)"},
      {"SELECT c FROM t", "SCAN t USING COVERING INDEX tcb"},
      {"SELECT b, c, a FROM t", "SCAN t USING COVERING INDEX tcb"},
      {"SELECT b, d FROM t", "SCAN t"},
      {"SELECT b FROM t WHERE d > 10", "SCAN t"},
      {"SELECT b, upper(d) FROM t", "SCAN t"},
      {"SELECT b FROM t WHERE abs(d) > 10 ORDER BY b", "SCAN t; USE TEMP B-TREE FOR ORDER BY"},
      {"SELECT upper(c), b + 1 FROM t", "SCAN t USING COVERING INDEX tcb"},
      {"SELECT a FROM t WHERE c > 'c-030'", "SEARCH t USING COVERING INDEX tcb (c>?)"},
      {"SELECT count(*) FROM t", "SCAN t USING COVERING INDEX tb"},
      {"SELECT sum(b), max(a) FROM t", "SCAN t USING COVERING INDEX tb"},
      {"SELECT count(d) FROM t", "SCAN t"},
      {"SELECT max(c), min(b) FROM t", "SCAN t USING COVERING INDEX tcb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(plan_of(pair.connection, c.sql), c.plan);
    EXPECT_TRUE(pair.same(c.sql, false));
  }
}

}  // namespace
}  // namespace qv::engine
