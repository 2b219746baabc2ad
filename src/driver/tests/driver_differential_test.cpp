// The driver beside SQLite: the same schema and statements, compared by the
// values and their type codes, the rows changed, last_insert_rowid and the
// status each failure maps to from SQLite's result code.
//
// Deliberate differences: none among these statements. Error texts are not
// compared (the engine words some of its own); statuses are.
#include <gtest/gtest.h>

#include "base/testing/sqlite_oracle.h"
#include "driver/connection.h"
#include "driver/tests/oracle_cells.h"

namespace qv::driver {
namespace {

using value::Value;

using testing::cell_of;

// The driver's value type codes beside SQLite's storage classes.
int type_code(oracle::Type t) {
  switch (t) {
    case oracle::Type::Null: return 0;
    case oracle::Type::Integer: return 1;
    case oracle::Type::Real: return 2;
    case oracle::Type::Text: return 3;
    case oracle::Type::Blob: return 4;
  }
  return -1;
}

// What the driver makes of SQLite's failure: one that SQLite meets while
// preparing the statement lies in its text, as sqlite3 says ("Parse error").
Status status_of_sqlite(oracle::Database& lite, std::string_view sql, const oracle::Status& s) {
  DbError error = DbError::with_text(s.extended_code, s.message);
  error.context_mut().in_statement_text = !lite.prepare(sql).ok();
  return error::status_of(error);
}

TEST(DriverDifferential, ValuesCountsRowidsAndStatuses) {
  const char* schema =
      "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, price REAL, data BLOB, n);"
      "CREATE TABLE tag(item INTEGER, label TEXT, CHECK (label <> ''));";
  const std::string_view statements[] = {
      "INSERT INTO item(name, price, data, n) VALUES ('apple', 1.5, x'00ff', 7)",
      "INSERT INTO item(name, price, data, n) VALUES ('pear', NULL, NULL, '8'), ('plum', 2, x'', 'x')",
      "INSERT INTO item(id, name) VALUES (100, 'fig')",
      "INSERT INTO item(name) VALUES ('apple')",
      "INSERT INTO item(name) VALUES (NULL)",
      "INSERT INTO tag VALUES (1, '')",
      "INSERT INTO tag SELECT id, name FROM item",
      "UPDATE item SET price = price * 2 WHERE price IS NOT NULL",
      "UPDATE item SET n = n + 1 WHERE id > 1000",
      "SELECT id, name, price, data, n, typeof(n) FROM item ORDER BY id",
      "SELECT 9223372036854775807, -9223372036854775808, 1e308 * 10, -0.0, 'a' || char(0) || 'b', x'61ff'",
      "SELECT count(*), sum(price), avg(id), group_concat(name, '|') FROM item",
      "SELECT label, count(*) FROM tag GROUP BY label ORDER BY 1",
      "DELETE FROM tag WHERE item = 1",
      "DELETE FROM item WHERE id = 100 RETURNING name",
      "SELECT * FROM missing",
      "SELECT nosuchfunction(1)",
      "SELECT 1 +",
      "CREATE TABLE item(a)",
      "SELECT abs(-9223372036854775808)",
      "SELECT json('{')",
      "COMMIT",
      "SELECT last_insert_rowid(), changes(), total_changes()",
  };
  oracle::Database lite;
  ASSERT_TRUE(lite.execute(schema).ok());
  auto db = Database::open(":memory:", {});
  ASSERT_TRUE(db);
  Connection conn = db->connect();
  ASSERT_TRUE(conn.execute_batch(schema));

  for (std::string_view sql : statements) {
    SCOPED_TRACE(std::string(sql));
    const oracle::QueryResult expected = lite.query(sql);
    auto got = conn.query_all(sql, {});
    if (!expected.status.ok()) {
      ASSERT_FALSE(got) << "SQLite: " << expected.status;
      EXPECT_EQ(got.error().status, status_of_sqlite(lite, sql, expected.status))
          << got.error().display() << " beside " << expected.status;
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->rows.size(), expected.rows.size());
    for (std::size_t r = 0; r < expected.rows.size(); ++r) {
      ASSERT_EQ(got->rows[r].size(), expected.rows[r].size());
      for (std::size_t c = 0; c < expected.rows[r].size(); ++c) {
        EXPECT_EQ(cell_of(got->rows[r][c]), expected.rows[r][c]) << "row " << r << " column " << c;
        EXPECT_EQ(static_cast<int>(got->rows[r][c].kind()), type_code(expected.rows[r][c].type));
      }
    }
    if (expected.columns.empty() || sql.find("RETURNING") != std::string_view::npos) {
      EXPECT_EQ(got->affected.value_or(0), static_cast<std::uint64_t>(lite.changes()));
    }
    const oracle::QueryResult rowid = lite.query("SELECT last_insert_rowid()");
    EXPECT_EQ(conn.last_insert_rowid(), rowid.rows.at(0).at(0).integer);
  }
  EXPECT_EQ(conn.total_changes(), static_cast<std::uint64_t>(lite.total_changes()));
}

}  // namespace
}  // namespace qv::driver
