// A prepared INSERT stepped over many rows of bound values, compared with
// SQLite stepping the same statement over the same values: a value one
// column takes whole beside a parameter two columns (or a column and the
// rowid) read, defaults, generated columns, affinities, several VALUES rows,
// RETURNING, triggers and conflicts; each step's rows or error, then the
// table whole.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/tests/engine_pair.h"

namespace qv::engine {
namespace {

using oracle::Cell;
using testing::EnginePair;

Value value_of(const Cell& cell) {
  switch (cell.type) {
    case oracle::Type::Integer: return Value::integer(cell.integer);
    case oracle::Type::Real: return Value::real(cell.real);
    case oracle::Type::Text: return *Value::owned_text(std::string_view(cell.bytes));
    case oracle::Type::Blob:
      return *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(cell.bytes.data()), cell.bytes.size()));
    case oracle::Type::Null: return Value::null();
  }
  return Value::null();
}

struct Case {
  const char* name;
  const char* schema;
  const char* insert;
  std::vector<std::vector<Cell>> runs;
};

Cell text(const char* s) { return Cell::of_text(s); }
Cell integer(std::int64_t v) { return Cell::of_integer(v); }

TEST(PreparedInsertDifferential, BoundRowsStepped) {
  const std::string long_text(3000, 'x');
  const std::vector<Case> cases = {
      {"one parameter in two columns", "CREATE TABLE t(a TEXT, b TEXT, c)", "INSERT INTO t VALUES(?1, ?1, ?2)",
       {{text("alpha"), text("beta")}, {text(""), Cell::null()}, {Cell::of_blob("\x01\x02"), integer(3)}}},
      {"the rowid and a column from one parameter", "CREATE TABLE t(id INTEGER PRIMARY KEY, a)",
       "INSERT INTO t VALUES(?1, ?1)",
       {{text("7")}, {integer(8)}, {Cell::of_real(9.0)}, {Cell::null()}, {text("x")}, {integer(8)}}},
      {"the rowid named apart", "CREATE TABLE t(a TEXT, b TEXT)", "INSERT INTO t(rowid, a, b) VALUES(?1, ?2, ?1)",
       {{text("12"), text("a")}, {Cell::null(), text("b")}, {Cell::of_real(3.5), text("c")}}},
      {"columns reordered, a default and a generated column",
       "CREATE TABLE t(a TEXT, b TEXT DEFAULT 'd', c TEXT GENERATED ALWAYS AS (a || '-' || b) STORED, e)",
       "INSERT INTO t(e, a) VALUES(?2, ?1)", {{text("one"), text("two")}, {text(long_text.c_str()), integer(1)}}},
      {"affinities", "CREATE TABLE t(i INTEGER, r REAL, x TEXT, n NUMERIC)", "INSERT INTO t VALUES(?1, ?2, ?3, ?4)",
       {{text("12"), text("1.5"), integer(4), text("0x10")}, {Cell::of_real(2.0), integer(3), Cell::of_real(1.25), text("7.0")}}},
      {"several VALUES rows", "CREATE TABLE t(a TEXT, b TEXT)", "INSERT INTO t VALUES(?1, ?2), (?2, ?1), (?1 || ?2, NULL)",
       {{text("p"), text("q")}, {text(""), text("r")}}},
      {"RETURNING the values", "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT)",
       "INSERT INTO t(a, b) VALUES(?1, ?2) RETURNING id, a, b, length(a)",
       {{text("left"), text("right")}, {text("again"), Cell::null()}}},
      {"a trigger reading the new row",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT); CREATE TABLE log(x, y);"
       "CREATE TRIGGER tr BEFORE INSERT ON t BEGIN INSERT INTO log VALUES(NEW.id, NEW.a); END",
       "INSERT INTO t VALUES(?1, ?2)", {{text("5"), text("five")}, {Cell::null(), text("next")}}},
      {"a WITHOUT ROWID key", "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID", "INSERT INTO t VALUES(?1, ?2)",
       {{text("b"), text("1")}, {text("a"), text("2")}, {text("b"), text("3")}}},
      {"conflicts ignored and failed", "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT UNIQUE)",
       "INSERT OR IGNORE INTO t VALUES(?1, ?2)", {{integer(1), text("u")}, {integer(2), text("u")}, {integer(1), text("v")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = connect::Database::open(":memory:");
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    ASSERT_TRUE(pair.connection.execute_batch(c.schema));
    ASSERT_TRUE(pair.sqlite.execute(c.schema).ok());
    ASSERT_TRUE(pair.same("BEGIN"));
    auto ours = pair.connection.prepare(c.insert);
    ASSERT_TRUE(ours) << ours.error().to_string();
    oracle::Statement theirs = pair.sqlite.prepare(c.insert);
    ASSERT_TRUE(theirs.ok()) << theirs.status();
    for (const std::vector<Cell>& run : c.runs) {
      ours->reset();
      theirs.reset();
      for (std::size_t i = 0; i < run.size(); ++i) {
        ASSERT_TRUE(ours->bind(static_cast<std::uint32_t>(i + 1), value_of(run[i])));
        theirs.bind(static_cast<int>(i + 1), run[i]);
      }
      const std::vector<oracle::Row> expected = theirs.rest();
      std::vector<oracle::Row> got;
      Result<bool> step = ours->step();
      while (step && *step) {
        oracle::Row row;
        for (std::size_t i = 0; i < ours->column_count(); ++i) {
          Result<Value> v = ours->column(i);
          ASSERT_TRUE(v);
          row.push_back(testing::cell_of(tree::OwnedDatum::from(*v)));
        }
        got.push_back(std::move(row));
        step = ours->step();
      }
      ASSERT_EQ(step.has_value(), theirs.ok()) << (step ? theirs.status().message : step.error().to_string());
      if (!step) {
        EXPECT_EQ(step.error().extended_code, theirs.status().extended_code);
        continue;
      }
      EXPECT_TRUE(oracle::same_rows_in_order(got, expected));
    }
    EXPECT_TRUE(pair.same("COMMIT"));
    EXPECT_TRUE(pair.same_tables({"t"}));
    if (std::string_view(c.schema).find("log") != std::string_view::npos) {
      EXPECT_TRUE(pair.same_tables({"log"}));
    }
  }
}

}  // namespace
}  // namespace qv::engine
