// Recursive common table expressions computed whole, compared with SQLite's
// rows for the same WITH RECURSIVE query. The CTE's rows are taken from the
// bound query's recursive source; reading them in the outer select is the
// physical pass's.
#include <gtest/gtest.h>

#include "base/testing/sqlite_oracle.h"
#include "exec/recursive/recursive.h"
#include "exec/testing/dml_harness.h"

namespace qv::exec {
namespace {

// Writes a row as one string, each value followed by a bar, so that (1, 'x') becomes "1|x|". The
// overload below must format every type the same way, since the tests compare the two results as
// strings. An integer 1 gives "1" and a real 1.0 gives "1.000000", which keeps the numeric types
// apart.
std::vector<std::string> texts(const std::vector<OwnedRow>& rows) {
  std::vector<std::string> out;
  for (const OwnedRow& r : rows) {
    std::string line;
    for (const OwnedDatum& d : r) {
      const Datum v = d.view();
      line += v.is_null() ? "NULL" : v.is_integer() ? std::to_string(v.as_integer())
                                   : v.is_real()    ? std::to_string(v.as_real())
                                                    : std::string(reinterpret_cast<const char*>(v.bytes().data()),
                                                                  v.bytes().size());
      line += "|";
    }
    out.push_back(line);
  }
  return out;
}

// The same format for the oracle's rows. A change to the separator, the NULL text or the number
// formatting belongs in both overloads, or equal rows stop matching.
std::vector<std::string> texts(const std::vector<oracle::Row>& rows) {
  std::vector<std::string> out;
  for (const oracle::Row& r : rows) {
    std::string line;
    for (const oracle::Cell& c : r) {
      line += c.type == oracle::Type::Null      ? "NULL"
              : c.type == oracle::Type::Integer ? std::to_string(c.integer)
              : c.type == oracle::Type::Real    ? std::to_string(c.real)
                                                : c.bytes;
      line += "|";
    }
    out.push_back(line);
  }
  return out;
}

const std::vector<std::string> kSchema = {"CREATE TABLE t(a INTEGER, b TEXT)"};

// Holds both engines over the same schema and rows. `ours` gets its table from its initializer,
// while the SQLite database starts empty and has the CREATE statements run in the constructor,
// before the shared INSERT.
struct Fixture {
  testing::DmlHarness ours{kSchema};
  oracle::Database sqlite;
  Fixture() {
    for (const std::string& c : kSchema) EXPECT_TRUE(sqlite.execute(c).ok());
    const std::string rows = "INSERT INTO t VALUES(1, 'x'), (2, 'y'), (5, 'z')";
    EXPECT_TRUE(sqlite.execute(rows).ok());
    EXPECT_TRUE(ours.exec(rows));
  }

  // The CTE's rows, as `SELECT * FROM c` over the CTE reads them.
  Result<std::vector<OwnedRow>> rows_of(const std::string& sql, std::optional<std::uint64_t> cap = std::nullopt) {
    QV_TRY(sql::BoundStatement bound, ours.bind(sql));
    // Callers pass only SELECT statements. The outer select is bound but not run, so its own WHERE
    // or LIMIT would not affect the rows returned; the queries here all read the CTE with a plain
    // SELECT *.
    const sql::BoundSelect* select = bound.select();
    for (const sql::BoundSource& source : select->sources) {
      if (source.rows_kind() != sql::BoundSource::RowsKind::Recursive) continue;
      const recursive::Description d = recursive::describe(source, ours.catalog(), ours.params());
      // An ORDER BY inside the CTE decides which queued row is expanded next, so it changes the
      // order in which rows are made and takes its own entry point.
      if (!d.order_by.empty()) return recursive::run_ordered(d, cap);
      return recursive::run(d, cap);
    }
    // Reached when no FROM source is recursive: an error rather than an empty result, which could
    // pass for a CTE without rows.
    return fail(DbError::with_text(code::kError, "no recursive source"));
  }
};

// Rows must agree in number and order. In the second query UNION ends the recursion: x goes 1, 2,
// 3, 4, 0, and the next 1 has been seen already.
TEST(Recursive, AgreesWithSqlite) {
  Fixture f;
  const char* queries[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION SELECT (x + 1) % 5 FROM c) SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (VALUES(3) UNION SELECT 3 FROM c) SELECT * FROM c",
      "WITH RECURSIVE c(a, b) AS (SELECT a, b FROM t UNION ALL SELECT a * 10, b || '!' FROM c WHERE a < 100) "
      "SELECT * FROM c",
      "WITH RECURSIVE c(x, d) AS (SELECT 1, 0 UNION ALL SELECT x * 2, d + 1 FROM c WHERE d < 3 UNION ALL "
      "SELECT x * 2 + 1, d + 1 FROM c WHERE d < 3) SELECT * FROM c",
      "WITH RECURSIVE c(x, d) AS (SELECT 1, 0 UNION ALL SELECT x * 2, d + 1 FROM c WHERE d < 3 UNION ALL "
      "SELECT x * 2 + 1, d + 1 FROM c WHERE d < 3 ORDER BY 2 DESC) SELECT * FROM c",
      "WITH RECURSIVE c(x, d) AS (SELECT 5, 0 UNION ALL SELECT x - 1, d + 1 FROM c WHERE x > 0 ORDER BY 1) "
      "SELECT * FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 WHERE 0 UNION ALL SELECT x + 1 FROM c) SELECT * FROM c",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    const oracle::QueryResult theirs = f.sqlite.query(sql);
    // Stops the test before a failed oracle query's rows can serve as the expected ones.
    ASSERT_TRUE(theirs.status.ok()) << theirs.status;
    auto mine = f.rows_of(sql);
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(texts(*mine), texts(theirs.rows));
  }
}

TEST(Recursive, CapStopsAnEndlessUnionAllAndExpressionOrderIsRefused) {
  Fixture f;
  // Steps of 5 rows from a result of 8 under a cap of 10: the last step is kept whole.
  auto capped = f.rows_of(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT * FROM c", 10);
  ASSERT_TRUE(capped);
  // The seed gives one row and each step one more, so x runs from 1 to 10 and the cap is met
  // exactly. Without a cap this UNION ALL has no end.
  EXPECT_EQ(capped->size(), 10u);
  // The binder sends only result columns; anything else is refused here.
  sql::BoundOrderTerm term;
  // A bound integer is a constant value, not the column position that ORDER BY 1 means in SQL
  // text.
  term.expr = sql::BoundExpr{sql::BoundExpr::Integer{1}};
  auto refused = recursive::order_columns({term});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(refused.error().detail(), "a recursive query ordered by an expression");
  // The column index is carried over unchanged: SorterColumn 1 gives column 1.
  term.expr = sql::BoundExpr{sql::BoundExpr::SorterColumn{1}};
  term.order = sql::SortOrder::Descending;
  term.nulls = sql::NullsOrder::Last;
  auto keys = recursive::order_columns({term});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].column, 1u);
  // The two flags are expected to differ, so mixing up direction and NULL placement would show.
  EXPECT_TRUE((*keys)[0].descending);
  EXPECT_FALSE((*keys)[0].nulls_first);
}

}  // namespace
}  // namespace qv::exec
