// A plan that says it reads a covering index reads the index alone: the
// pages it fetches stay far below the table's leaves the same rows span,
// which the same range read through the table does fetch.

#include <gtest/gtest.h>

#include <string>

#include "engine/accessors.h"
#include "engine/connect.h"

namespace qv::engine {
namespace {

constexpr int kRows = 4000;

struct Fixture {
  explicit Fixture(connect::Database opened) : db(std::move(opened)), c(db.connect()) {}
  connect::Database db;
  connect::Connection c;
  std::uint64_t table_leaves = 0;
};

Fixture wide_table() {
  auto db = connect::Database::open("");
  EXPECT_TRUE(db) << db.error().to_string();
  Fixture f(std::move(*db));
  auto done = f.c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) +
      ") INSERT INTO t SELECT i, i, printf('%0600d', i) FROM n;"
      "CREATE INDEX tb ON t(b)");
  EXPECT_TRUE(done) << done.error().to_string();
  const std::optional<std::uint64_t> root = f.db.state().catalog_trees().table_root("t");
  EXPECT_TRUE(root);
  if (root) f.table_leaves = f.db.state().catalog_trees().leaf_count(*root, f.db.state().database().pool()).value_or(0);
  return f;
}

std::string plan_of(connect::Connection& c, const std::string& sql) {
  auto lines = c.query("EXPLAIN QUERY PLAN " + sql);
  if (!lines) return lines.error().to_string();
  std::string out;
  for (const tree::OwnedRow& row : lines->rows) {
    const tree::Datum detail = row.at(3).view();
    out += std::string(reinterpret_cast<const char*>(detail.bytes().data()), detail.bytes().size()) + "\n";
  }
  return out;
}

// The pages fetched while `sql` runs to its end, and the rows it gave.
std::pair<std::uint64_t, std::size_t> fetches_of(Fixture& f, const std::string& sql) {
  const pool::PoolStats before = pool_stats(f.db.state());
  auto out = f.c.query(sql);
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  const pool::PoolStats after = pool_stats(f.db.state());
  return {after.hits + after.misses - before.hits - before.misses, out ? out->rows.size() : 0};
}

TEST(CoveringReads, RangesAndBackwardWalksReadNoTablePage) {
  Fixture f = wide_table();
  // Half the rows: a read through the table fetches at least the leaves they fill.
  ASSERT_GT(f.table_leaves, 300u);
  const std::uint64_t spanned = f.table_leaves / 2;
  const std::string through_table = "SELECT count(c) FROM t WHERE b >= 1000 AND b < 3000";
  EXPECT_GE(fetches_of(f, through_table).first, spanned) << "the measure must see table pages";

  struct Case {
    std::string sql;
    std::size_t rows;
  };
  const Case cases[] = {
      {"SELECT count(*) FROM t WHERE b >= 1000 AND b < 3000", 1},
      {"SELECT sum(a) FROM t WHERE b > 1000 AND b <= 3000", 1},
      {"SELECT a, b FROM t ORDER BY b DESC LIMIT 2000", 2000},
      {"SELECT a FROM t WHERE b < 3000 ORDER BY b DESC", 2999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_NE(plan_of(f.c, c.sql).find("USING COVERING INDEX tb"), std::string::npos) << plan_of(f.c, c.sql);
    const auto [fetched, rows] = fetches_of(f, c.sql);
    EXPECT_EQ(rows, c.rows);
    // The index's entries are a few bytes each: a handful of leaves and the descents to them.
    EXPECT_LT(fetched, spanned / 4);
  }
}

}  // namespace
}  // namespace qv::engine
