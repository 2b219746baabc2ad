// Joins and EXISTS probes that find the inner rows by rowid or through an
// index, stepped part of the way, then the inner table written by another
// statement of the database before the rest is stepped. Every result agrees
// with SQLite before and after the write. The rows stepped before the write
// are rows of the result before it, and every stepped row is a row of the
// result before or after it (what SQLite leaves open: whether a statement
// sees a change made while it runs): the leaves the probes keep between
// outer rows are never read once the inner table may have changed, so no
// row is made of a page as it was half-way through a write, and no page
// let go is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "engine/connect.h"
#include "value/testing/oracle_cell.h"

namespace qv::engine {
namespace {

constexpr const char* kTables =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT);"
    "CREATE INDEX t_b ON t(b);"
    "CREATE TABLE o(id INTEGER PRIMARY KEY, k);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
    "INSERT INTO t SELECT i, i % 1500, 'row-' || i FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
    "INSERT INTO o SELECT i, CASE i % 13 WHEN 0 THEN NULL WHEN 1 THEN CAST(i AS TEXT) WHEN 2 THEN i + 0.5 "
    "ELSE (i * 7919) % 9000 - 100 END FROM n;";

using oracle::cell_of;

std::vector<std::string> shown(std::vector<oracle::Row> rows) {
  std::vector<std::string> out;
  for (const oracle::Row& r : rows) out.push_back(oracle::show(r));
  std::ranges::sort(out);
  return out;
}

std::vector<oracle::Row> rows_of(connect::Connection& c, const std::string& sql) {
  std::vector<oracle::Row> out;
  auto s = c.prepare(sql);
  EXPECT_TRUE(s) << sql;
  if (!s) return out;
  Result<bool> row = s->step();
  while (row && *row) {
    oracle::Row got;
    for (std::size_t i = 0; i < s->column_count(); ++i) got.push_back(cell_of(*s->column(i)));
    out.push_back(std::move(got));
    row = s->step();
  }
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().to_string());
  return out;
}

TEST(SteppedJoinDifferential, AWriteToTheInnerTableBetweenSteps) {
  auto opened = connect::Database::open(":memory:");
  ASSERT_TRUE(opened) << opened.error().to_string();
  connect::Database ours = std::move(*opened);
  oracle::Database sqlite;
  auto run = [&](const std::string& sql) {
    connect::Connection c = ours.connect();
    Result<void> ran = c.execute_batch(sql);
    EXPECT_TRUE(ran) << sql << ": " << (ran ? "" : ran.error().to_string());
    const oracle::Status status = sqlite.execute(sql);
    EXPECT_TRUE(status.ok()) << sql << ": " << status;
  };
  run(kTables);
  const char* queries[] = {
      "SELECT o.id, t.a, t.c FROM o JOIN t ON t.a = o.k",
      "SELECT o.id, t.c FROM o LEFT JOIN t ON t.a = o.k",
      "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.a = o.k)",
      "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.a = o.k AND t.c <> 'row-7')",
      "SELECT o.id, t.a, t.c FROM o JOIN t ON t.b = o.k",
  };
  const char* writes[] = {
      "UPDATE t SET c = 'changed' WHERE a % 3 = 0",
      "DELETE FROM t WHERE a % 5 = 0",
      "INSERT INTO t(b, c) SELECT b, 'again' FROM t WHERE a < 300",
      "UPDATE t SET b = b + 1 WHERE a % 4 = 0",
  };
  // The write comes between reading a row and the next step, or between a
  // step and the reading of the row it gave (whose values must keep their
  // bytes while the statement's rest is kept for it).
  for (const bool before_reading : {false, true}) {
    for (const char* write : writes) {
      for (const char* sql : queries) {
        SCOPED_TRACE(std::string(sql) + " | " + write + (before_reading ? " | before the row is read" : ""));
        connect::Connection c = ours.connect();
        const std::vector<oracle::Row> before = rows_of(c, sql);
        EXPECT_EQ(shown(before), shown(sqlite.query(sql).rows));
        auto stepped = c.prepare(sql);
        ASSERT_TRUE(stepped);
        std::vector<oracle::Row> got;
        std::size_t stepped_before = 0;
        Result<bool> row = stepped->step();
        while (row && *row) {
          oracle::Row r;
          for (std::size_t i = 0; i < stepped->column_count(); ++i) r.push_back(cell_of(*stepped->column(i)));
          got.push_back(std::move(r));
          if (got.size() == 2100 && !before_reading) {
            stepped_before = got.size();
            run(write);
          }
          row = stepped->step();
          if (got.size() == 2100 && before_reading) {
            stepped_before = got.size();
            run(write);
          }
        }
        ASSERT_TRUE(row) << row.error().to_string();
        ASSERT_GT(stepped_before, 0u);
        const std::vector<oracle::Row> after = rows_of(c, sql);
        EXPECT_EQ(shown(after), shown(sqlite.query(sql).rows));
        const std::vector<std::string> old_rows = shown(before), new_rows = shown(after);
        auto among = [](const std::vector<std::string>& rows, const std::string& r) {
          return std::ranges::binary_search(rows, r);
        };
        for (std::size_t i = 0; i < got.size(); ++i) {
          const std::string r = oracle::show(got[i]);
          if (i < stepped_before) {
            EXPECT_TRUE(among(old_rows, r)) << "stepped before the write: " << r;
          } else {
            EXPECT_TRUE(among(old_rows, r) || among(new_rows, r)) << "stepped after the write: " << r;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::engine
