#pragma once
// One schema in one of the executor's test harnesses and in the SQLite
// oracle, the same rows inserted into both, and queries compared: rows, their
// types, column names, and error codes. For differential tests only (they
// link the oracle).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "exec/testing/sql_harness.h"

namespace qv::exec::testing {

inline oracle::Cell cell_of(const OwnedDatum& d) {
  const Datum v = d.view();
  const std::string_view bytes = v.has_bytes()
                                     ? std::string_view(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size())
                                     : std::string_view();
  switch (v.kind()) {
    case DatumKind::Null: return oracle::Cell::null();
    case DatumKind::Integer: return oracle::Cell::of_integer(v.as_integer());
    case DatumKind::Real: return oracle::Cell::of_real(v.as_real());
    case DatumKind::Text: return oracle::Cell::of_text(bytes);
    case DatumKind::Blob: return oracle::Cell::of_blob(bytes);
  }
  return oracle::Cell::null();
}

inline Value value_of(const oracle::Cell& c) {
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

// Rows as the oracle's cells.
inline std::vector<oracle::Row> oracle_rows(const RowSet& rows) {
  std::vector<oracle::Row> out;
  for (const OwnedRow& r : rows) {
    oracle::Row row;
    for (const OwnedDatum& d : r) row.push_back(cell_of(d));
    out.push_back(std::move(row));
  }
  return out;
}

// Over a harness for SELECTs (SqlHarness) or for writes (DmlHarness).
template <class Harness>
struct BasicOraclePair {
  Harness ours;
  oracle::Database sqlite;
  // Inserts replace a row of the same key (INSERT OR REPLACE) instead of being dropped.
  bool replace = false;

  explicit BasicOraclePair(const std::vector<std::string>& creates) : BasicOraclePair(creates, creates) {}
  // Our side may hold tables SQLite makes by itself (its sequence table).
  BasicOraclePair(const std::vector<std::string>& our_creates, const std::vector<std::string>& creates)
      : ours(our_creates) {
    for (const std::string& c : creates) EXPECT_TRUE(sqlite.execute(c).ok()) << c;
  }
  void insert(const std::string& table, const std::vector<oracle::Cell>& row) {
    std::string sql = (replace ? "INSERT OR REPLACE INTO " : "INSERT INTO ") + table + " VALUES(";
    for (std::size_t i = 0; i < row.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 1);
    sql += ")";
    const oracle::QueryResult done = sqlite.query(sql, row);
    if (!done.status.ok()) return;
    std::vector<Value> values;
    for (const oracle::Cell& c : row) values.push_back(value_of(c));
    ASSERT_TRUE(ours.insert(table, std::move(values)));
  }
  // Compares one query; in order when `ordered`. False when they differ.
  bool check(const std::string& sql, bool ordered) {
    const oracle::QueryResult theirs = sqlite.query(sql);
    auto mine = ours.query(sql);
    if (!theirs.status.ok()) {
      EXPECT_FALSE(mine) << sql << " succeeded where SQLite failed: " << theirs.status;
      if (mine) return false;
      EXPECT_EQ(mine.error().extended_code & 0xFF, theirs.status.code) << sql << ": " << mine.error().to_string();
      return (mine.error().extended_code & 0xFF) == theirs.status.code;
    }
    EXPECT_TRUE(mine) << sql << ": " << mine.error().to_string();
    if (!mine) return false;
    const std::vector<oracle::Row> rows = oracle_rows(mine->rows);
    const ::testing::AssertionResult same =
        ordered ? oracle::same_rows_in_order(rows, theirs.rows) : oracle::same_rows_in_any_order(rows, theirs.rows);
    EXPECT_TRUE(same) << sql;
    if (!same && std::getenv("QV_SHOW"))
      for (std::size_t i = 0; i < std::max(rows.size(), theirs.rows.size()); ++i)
        std::printf("%zu: %s | %s\n", i, i < rows.size() ? oracle::show(rows[i]).c_str() : "-",
                    i < theirs.rows.size() ? oracle::show(theirs.rows[i]).c_str() : "-");
    EXPECT_EQ(mine->names, theirs.columns) << sql;
    return same && mine->names == theirs.columns;
  }
};

using OraclePair = BasicOraclePair<SqlHarness>;

}  // namespace qv::exec::testing
