// The C interface beside SQLite: one schema and the same statements, compared
// by values and their type codes, rows changed, last_insert_rowid, tags and
// the status each failure maps to from SQLite's result code.
//
// Deliberate differences: none among these statements; error texts are not
// compared (the engine words some of its own), statuses are.
#include <gtest/gtest.h>

#include <cstring>

#include "base/testing/sqlite_oracle.h"
#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/oracle_cells.h"
#include "driver/error.h"

namespace qv {
namespace {

int type_code(oracle::Type t) {
  switch (t) {
    case oracle::Type::Null: return QUORVANDEL_NULL;
    case oracle::Type::Integer: return QUORVANDEL_INTEGER;
    case oracle::Type::Real: return QUORVANDEL_REAL;
    case oracle::Type::Text: return QUORVANDEL_TEXT;
    case oracle::Type::Blob: return QUORVANDEL_BLOB;
  }
  return -1;
}

using capi_test::cell_at;

TEST(CapiDifferential, ValuesCountsTagsAndStatuses) {
  const char* schema =
      "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, price REAL, data BLOB);"
      "CREATE TABLE note(item INTEGER, body TEXT CHECK (length(body) > 0));";
  struct Case {
    const char* sql;
    const char* tag;  // expected tag on success
    bool writes_rows = false;  // a write whose RETURNING rows come with its count of changes
  };
  const Case cases[] = {
      {"INSERT INTO item(name, price, data) VALUES ('a', 1.25, x'0102'), ('b', NULL, NULL)", "INSERT 2"},
      {"INSERT INTO item(id, name) VALUES (50, 'c')", "INSERT 1"},
      {"INSERT INTO item(name) VALUES ('a')", nullptr},
      {"INSERT INTO note VALUES (1, '')", nullptr},
      {"INSERT INTO note SELECT id, name FROM item", "INSERT 3"},
      {"UPDATE item SET price = coalesce(price, 0) + 1", "UPDATE 3"},
      {"DELETE FROM note WHERE item = 50", "DELETE 1"},
      {"SELECT id, name, price, data, typeof(price) FROM item ORDER BY id", "SELECT 3"},
      {"SELECT -0.0, 1e308 * 10, 'x' || char(0) || 'y', x'', ''", "SELECT 1"},
      {"SELECT * FROM nowhere", nullptr},
      {"SELECT 1 +", nullptr},
      {"  with t(x) AS (SELECT 1) SELECT x FROM t", "WITH 1"},
      {"UPDATE item SET price = 0 WHERE id < 0 RETURNING id", "UPDATE 0", true},
      {"DELETE FROM note WHERE item = 2 RETURNING body", "DELETE 1", true},
      {"INSERT INTO note SELECT * FROM note WHERE 0 RETURNING item", "INSERT 0", true},
  };
  oracle::Database lite;
  ASSERT_TRUE(lite.execute(schema).ok());
  quorvandel_db* db = nullptr;
  quorvandel_conn* conn = nullptr;
  ASSERT_EQ(quorvandel_open(":memory:", QUORVANDEL_OPEN_CREATE, &db, nullptr), 0);
  ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  ASSERT_EQ(quorvandel_execute_batch(conn, schema, nullptr), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const oracle::QueryResult expected = lite.query(c.sql);
    quorvandel_rows* rows = nullptr;
    quorvandel_error* error = nullptr;
    const std::int32_t status = quorvandel_execute(conn, c.sql, UINT64_MAX, &rows, &error);
    if (!expected.status.ok()) {
      // SQLite's error is one of the statement's text when preparing it failed.
      DbError lite_error = DbError::with_text(expected.status.extended_code, expected.status.message);
      lite_error.context_mut().in_statement_text = !lite.prepare(c.sql).ok();
      const auto want = driver::error::status_of(lite_error);
      EXPECT_EQ(status, static_cast<std::int32_t>(want)) << quorvandel_error_message(error);
      EXPECT_EQ(quorvandel_error_status(error), status);
      quorvandel_error_free(error);
      continue;
    }
    ASSERT_EQ(status, 0) << quorvandel_error_message(error);
    EXPECT_STREQ(quorvandel_rows_tag(rows), c.tag);
    ASSERT_EQ(quorvandel_rows_count(rows), expected.rows.size());
    for (std::size_t r = 0; r < expected.rows.size(); ++r)
      for (std::size_t col = 0; col < expected.rows[r].size(); ++col) {
        EXPECT_EQ(cell_at(rows, r, col), expected.rows[r][col]) << r << "," << col;
        EXPECT_EQ(quorvandel_value_type(rows, r, col), type_code(expected.rows[r][col].type));
      }
    if (expected.columns.empty() || c.writes_rows) {
      EXPECT_EQ(quorvandel_rows_affected(rows), lite.changes());
    }
    EXPECT_EQ(quorvandel_last_insert_rowid(conn), lite.query("SELECT last_insert_rowid()").rows.at(0).at(0).integer);
    quorvandel_rows_free(rows);
  }
  EXPECT_EQ(quorvandel_total_changes(conn), static_cast<std::uint64_t>(lite.total_changes()));
  quorvandel_conn_free(conn);
  EXPECT_EQ(quorvandel_close(db, nullptr), 0);
}

}  // namespace
}  // namespace qv
