// Single-table SELECTs run through the executor and through SQLite over the
// same rows: rows, their types and error codes compared.
//
// Deliberate differences (none of these texts are generated below):
// - x REGEXP y: SQLite without the extension refuses; the planner's bound form
//   reaches the executor, which does not handle it yet (code 21).
// - Queries the executor does not handle yet (joins, aggregates, DISTINCT,
//   compounds, subqueries, windows, index access paths) fail with code 21.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "exec/testing/sql_harness.h"

namespace qv::exec {
namespace {

oracle::Cell cell_of(const OwnedDatum& d) {
  const Datum v = d.view();
  switch (v.kind()) {
    case DatumKind::Null: return oracle::Cell::null();
    case DatumKind::Integer: return oracle::Cell::of_integer(v.as_integer());
    case DatumKind::Real: return oracle::Cell::of_real(v.as_real());
    case DatumKind::Text:
      return oracle::Cell::of_text(std::string_view(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size()));
    case DatumKind::Blob:
      return oracle::Cell::of_blob(std::string_view(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size()));
  }
  return oracle::Cell::null();
}

Value value_of(const oracle::Cell& c) {
  switch (c.type) {
    case oracle::Type::Integer: return Value::integer(c.integer);
    case oracle::Type::Real: return Value::real(c.real);
    case oracle::Type::Text: return *Value::owned_text(std::string_view(c.bytes));
    case oracle::Type::Blob:
      return *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    case oracle::Type::Null: return Value();
  }
  return Value();
}

// One schema on both sides, the same rows inserted into both.
struct Pair {
  testing::SqlHarness ours;
  oracle::Database sqlite;

  explicit Pair(const std::vector<std::string>& creates) : ours(creates) {
    for (const std::string& c : creates) EXPECT_TRUE(sqlite.execute(c).ok()) << c;
  }
  void insert(const std::string& table, std::size_t columns, const std::vector<oracle::Cell>& row) {
    std::string sql = "INSERT OR REPLACE INTO " + table + " VALUES(";
    for (std::size_t i = 0; i < columns; ++i) sql += (i ? ",?" : "?") + std::to_string(i + 1);
    sql += ")";
    const oracle::QueryResult done = sqlite.query(sql, row);
    if (!done.status.ok()) return;  // a row SQLite refuses (a NULL primary key of a WITHOUT ROWID table)
    std::vector<Value> values;
    for (const oracle::Cell& c : row) values.push_back(value_of(c));
    ASSERT_TRUE(ours.insert(table, std::move(values)));
  }
  // Compares one query; ordered when it has a total ORDER BY.
  void check(const std::string& sql, bool ordered) {
    const oracle::QueryResult theirs = sqlite.query(sql);
    auto mine = ours.query(sql);
    if (!theirs.status.ok()) {
      ASSERT_FALSE(mine) << sql << " succeeded where SQLite failed: " << theirs.status;
      EXPECT_EQ(mine.error().extended_code & 0xFF, theirs.status.code) << sql << ": " << mine.error().to_string();
      return;
    }
    ASSERT_TRUE(mine) << sql << ": " << mine.error().to_string();
    std::vector<oracle::Row> rows;
    for (const OwnedRow& r : mine->rows) {
      oracle::Row out;
      for (const OwnedDatum& d : r) out.push_back(cell_of(d));
      rows.push_back(std::move(out));
    }
    if (ordered)
      EXPECT_TRUE(oracle::same_rows_in_order(rows, theirs.rows)) << sql;
    else
      EXPECT_TRUE(oracle::same_rows_in_any_order(rows, theirs.rows)) << sql;
    EXPECT_EQ(mine->names, theirs.columns) << sql;
  }
};

TEST(SelectDifferential, FixedQueries) {
  Pair db({"CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d)",
           "CREATE TABLE w(k TEXT COLLATE NOCASE PRIMARY KEY, v INT) WITHOUT ROWID"});
  const std::vector<std::vector<oracle::Cell>> rows{
      {oracle::Cell::of_integer(1), oracle::Cell::of_integer(10), oracle::Cell::of_text("abc"), oracle::Cell::of_real(1.5), oracle::Cell::null()},
      {oracle::Cell::of_integer(2), oracle::Cell::of_text("12"), oracle::Cell::of_text("ABD"), oracle::Cell::of_integer(3), oracle::Cell::of_text("x")},
      {oracle::Cell::of_integer(3), oracle::Cell::null(), oracle::Cell::of_text("ab "), oracle::Cell::null(), oracle::Cell::of_real(2.0)},
      {oracle::Cell::of_integer(4), oracle::Cell::of_text("zz"), oracle::Cell::null(), oracle::Cell::of_text("4.5"), oracle::Cell::of_integer(7)},
      {oracle::Cell::of_integer(5), oracle::Cell::of_integer(-3), oracle::Cell::of_text("Abc"), oracle::Cell::of_real(9007199254740993.0), oracle::Cell::of_blob("\x01\x02")},
  };
  for (const auto& r : rows) db.insert("t", 5, r);
  for (const char* k : {"b", "A", "a", "c "}) db.insert("w", 2, {oracle::Cell::of_text(k), oracle::Cell::of_integer(static_cast<std::int64_t>(std::strlen(k)))});
  const char* unordered[] = {
      "SELECT * FROM t",
      "SELECT a, b FROM t WHERE a > 5",
      "SELECT a + 1, a * 2, a - c, a / 2, a % 3, b || 'x' FROM t",
      "SELECT id FROM t WHERE b LIKE 'ab%'",
      "SELECT id FROM t WHERE b GLOB 'A*'",
      "SELECT id, CASE WHEN a > 0 THEN 'pos' WHEN a < 0 THEN 'neg' ELSE 'none' END FROM t",
      "SELECT CAST(c AS INTEGER), CAST(a AS TEXT), typeof(a), typeof(c) FROM t",
      "SELECT id FROM t WHERE a IN (10, 12, 'zz')",
      "SELECT id FROM t WHERE a NOT IN (10, NULL)",
      "SELECT id FROM t WHERE c BETWEEN 1 AND 4",
      "SELECT id FROM t WHERE d IS NULL OR d IS 7",
      "SELECT length(b), upper(b), abs(a), coalesce(a, b, 0) FROM t",
      "SELECT id FROM t WHERE id = 3",
      "SELECT id FROM t WHERE id = '4'",
      "SELECT id FROM t WHERE id > 2 AND id <= 4",
      "SELECT id FROM t WHERE id IN (1, 5, 9)",
      "SELECT k, v FROM w WHERE k = 'a'",
      "SELECT k FROM w WHERE v > 0",
      "SELECT 1, 'x', NULL",
      "SELECT 1 WHERE 0",
      "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]'), round(2.5), printf('%5.2f', c) FROM t",
  };
  for (const char* sql : unordered) db.check(sql, false);
  const char* ordered[] = {
      "SELECT id, b FROM t ORDER BY b, id",
      "SELECT id, b FROM t ORDER BY b COLLATE NOCASE DESC, id",
      "SELECT id FROM t ORDER BY a DESC, id LIMIT 3",
      "SELECT id FROM t ORDER BY c NULLS LAST, id LIMIT 2 OFFSET 1",
      "SELECT id FROM t ORDER BY id LIMIT -1 OFFSET 2",
      "SELECT id FROM t ORDER BY id DESC LIMIT 0",
      "SELECT k FROM w ORDER BY k, v",
      "SELECT id, d FROM t ORDER BY d, id",
  };
  for (const char* sql : ordered) db.check(sql, true);
}

}  // namespace
}  // namespace qv::exec
