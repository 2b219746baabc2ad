// rtree and rtree_i32 against SQLite 3.53.2's: the same rows inserted into
// both, then the same region and rowid queries, rows compared cell by cell
// (corners as the trees store them).
//
// Deliberate differences:
// - rtree_i32 rounds a non-integral coordinate to the nearest whole number
//   (halves away from zero); SQLite truncates it toward zero. The rows here
//   give rtree_i32 whole numbers only.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "ext/testing/test_host.h"
#include "ext/vtab/rtree.h"
#include "value/testing/oracle_cell.h"

namespace qv::ext::testing {
namespace {

using vtab::ConstraintOp;

// Feeds one random sequence of inserts and deletes to SQLite's rtree and to the module, then asks
// both the same questions and compares the rows. Each row is built once as oracle cells and
// converted for the module, so both sides start from equal values. Both commit before the queries
// begin. The operator is spelled here for the SQL text, while the module gets it as a Condition.
// The printed seed identifies a failing run.
const char* op_text(ConstraintOp op) {
  switch (op) {
    case ConstraintOp::Lt: return "<";
    case ConstraintOp::Le: return "<=";
    case ConstraintOp::Gt: return ">";
    case ConstraintOp::Ge: return ">=";
    default: return "=";
  }
}

TEST(RTreeDifferential, RegionQueriesMatchSqlite) {
  const unsigned seed = std::random_device{}();
  std::printf("rtree differential seed %u\n", seed);
  std::mt19937 rng(seed);
  for (const int dims : {1, 2, 3, 5}) {
    for (const bool integer : {false, true}) {
      const std::string module = integer ? "rtree_i32" : "rtree";
      std::vector<std::string> columns{"id"};
      std::string names = "id";
      for (int k = 0; k < dims; ++k) {
        for (const char* side : {"lo", "hi"}) {
          columns.push_back(side + std::to_string(k));
          names += ", " + columns.back();
        }
      }
      oracle::Database sqlite;
      ASSERT_TRUE(sqlite.execute("CREATE VIRTUAL TABLE t USING " + module + "(" + names + ")").ok());
      TestHost host;
      vtab::RTreeModule ours_module(module, integer);
      auto made = host.create(ours_module, "t", columns);
      ASSERT_TRUE(made);
      vtab::VirtualTable& ours = **made;

      std::uniform_real_distribution<double> coord(-1000, 1000);
      std::string placeholders = "?";
      for (int c = 0; c < 2 * dims; ++c) placeholders += ", ?";
      ASSERT_TRUE(sqlite.execute("BEGIN").ok());
      for (int i = 0; i < 400; ++i) {
        // Every fifth row leaves the id to the table, so the two sides must also agree on the ids
        // they pick. The given ids leave gaps: 13 for i = 4 and 19 for i = 6, so an id chosen just
        // above 13 for i = 5 collides with neither.
        std::vector<oracle::Cell> cells{i % 5 == 0 ? oracle::Cell::null() : oracle::Cell::of_integer(3 * i + 1)};
        for (int k = 0; k < dims; ++k) {
          double a = coord(rng), b = coord(rng);
          if (a > b) std::swap(a, b);
          if (integer) {
            // Rounding outwards keeps a <= b and gives rtree_i32 whole numbers, on which both
            // sides agree.
            a = std::floor(a);
            b = std::ceil(b);
          }
          cells.push_back(integer ? oracle::Cell::of_integer(static_cast<std::int64_t>(a)) : oracle::Cell::of_real(a));
          cells.push_back(integer ? oracle::Cell::of_integer(static_cast<std::int64_t>(b)) : oracle::Cell::of_real(b));
        }
        const oracle::QueryResult inserted = sqlite.query("INSERT INTO t VALUES (" + placeholders + ")", cells);
        ASSERT_TRUE(inserted.status.ok()) << inserted.status.message;
        std::vector<Value> values;
        for (const oracle::Cell& c : cells) values.push_back(oracle::value_of(c));
        ASSERT_TRUE(host.write(ours, vtab::RowInsert{values[0], values}));
        // Removes the row given two steps earlier, for example id 25 at i = 10. At i = 17 the
        // target is 46, but row 15 had a NULL id, so this deletes an id that was never given; that
        // must succeed on both sides too.
        if (i % 7 == 3) {
          const std::int64_t gone = 3 * (i - 2) + 1;
          ASSERT_TRUE(sqlite.query("DELETE FROM t WHERE id = ?", std::vector{oracle::Cell::of_integer(gone)}).status.ok());
          ASSERT_TRUE(host.write(ours, vtab::RowDelete{Value::integer(gone)}));
        }
      }
      ASSERT_TRUE(sqlite.execute("COMMIT").ok());
      ASSERT_TRUE(host.commit());

      for (int q = 0; q < 60; ++q) {
        std::vector<Condition> conditions;
        std::vector<oracle::Cell> params;
        std::string sql = "SELECT * FROM t";
        // The first query has no condition and reads the whole table; the others join one to four
        // with AND.
        const int n = q == 0 ? 0 : 1 + static_cast<int>(rng() % 4);
        for (int j = 0; j < n; ++j) {
          const int column = 1 + static_cast<int>(rng() % (2 * dims));
          const ConstraintOp op = std::array{ConstraintOp::Lt, ConstraintOp::Le, ConstraintOp::Gt, ConstraintOp::Ge,
                                             ConstraintOp::Eq}[rng() % 5];
          // Whole bounds up to 1000 are exact as floats, so the bound itself adds no rounding
          // difference.
          const double x = std::round(coord(rng));
          conditions.push_back({column, op, Value::real(x)});
          params.push_back(oracle::Cell::of_real(x));
          sql += std::string(j == 0 ? " WHERE " : " AND ") + columns[column] + " " + op_text(op) + " ?";
        }
        // Queries 1, 11, 21 and so on drop the region and look up one rowid, written as column -1.
        // The id may be a deleted or unused one, in which case both sides must return nothing.
        if (q % 10 == 1) {
          const std::int64_t id = 3 * static_cast<std::int64_t>(rng() % 400) + 1;
          conditions = {{-1, ConstraintOp::Eq, Value::integer(id)}};
          params = {oracle::Cell::of_integer(id)};
          sql = "SELECT * FROM t WHERE rowid = ?";
        }
        // Only SQLite is told to sort. The rows are compared in order, so the module's scan has to
        // deliver ascending ids by itself.
        sql += " ORDER BY id";
        const oracle::QueryResult theirs = sqlite.query(sql, params);
        ASSERT_TRUE(theirs.status.ok()) << sql << ": " << theirs.status.message;
        auto got = host.scan(ours, conditions);
        ASSERT_TRUE(got) << got.error().to_string();
        std::vector<oracle::Row> rows;
        for (const auto& r : got->rows) {
          oracle::Row row;
          for (const Value& v : r) row.push_back(oracle::cell_of(v));
          rows.push_back(std::move(row));
        }
        ASSERT_TRUE(oracle::same_rows_in_order(rows, theirs.rows)) << "seed " << seed << ": " << module << " " << sql;
      }
      // The integrity check returns an optional report, and an empty one means it found nothing to
      // complain about.
      StoreHost read = host.read_host();
      EXPECT_FALSE(*ours.integrity(read));
    }
  }
}

}  // namespace
}  // namespace qv::ext::testing
