// A prepared INSERT stepped over many rows of bound values, compared with
// SQLite stepping the same statement over the same values: a value one
// column takes whole beside a parameter two columns (or a column and the
// rowid) read, defaults, generated columns, affinities, several VALUES rows,
// RETURNING, triggers and conflicts, plain tables whose rows are written as
// bound; each step's rows or error (code and text) and the counters after
// it, then the table whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "engine/tests/engine_pair.h"
#include "value/encoding.h"
#include "value/value.h"

namespace qv::engine {
namespace {

using oracle::Cell;
using testing::EnginePair;

// Turns an oracle cell into the engine's value, so one cell feeds both sides of a comparison. Text
// and blobs are passed with their length, not as C strings, so a zero byte inside counts: the blob
// 00 01 goes over as two bytes.
Value value_of(const Cell& cell) {
  switch (cell.type) {
    case oracle::Type::Integer: return Value::integer(cell.integer);
    case oracle::Type::Real: return Value::real(cell.real);
    case oracle::Type::Text: return *Value::owned_text(std::string_view(cell.bytes));
    case oracle::Type::Blob:
      return *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(cell.bytes.data()), cell.bytes.size()));
    case oracle::Type::Null: return Value::null();
  }
  // The switch has no default, so a compiler that checks enum switches can point out a type added
  // later. This return covers a type value outside the listed ones.
  return Value::null();
}

// The three strings are plain pointers that the case does not own. The cases here give literals,
// which live as long as the program; a string built at run time would have to outlive the case.
struct Case {
  Case(const char* name, const char* schema, const char* insert, std::vector<std::vector<Cell>> runs,
       std::vector<const char*> checks = {})
      : name(name), schema(schema), insert(insert), runs(std::move(runs)), checks(std::move(checks)) {}
  const char* name;
  const char* schema;
  const char* insert;
  // One inner vector is one execution, and its cell at position i is bound to parameter i + 1. A
  // run here gives a value for each parameter its statement reads, so no result rests on what a
  // reset leaves bound.
  std::vector<std::vector<Cell>> runs;
  // Queries compared once the rows are in (an index read through, say).
  std::vector<const char*> checks;
};

Cell text(const char* s) { return Cell::of_text(s); }
Cell integer(std::int64_t v) { return Cell::of_integer(v); }

// An ASSERT ends the whole test, so the cases after it do not run. An EXPECT records the
// difference and goes on, which is why it is used where the two sides can still be compared
// afterwards.
TEST(PreparedInsertDifferential, BoundRowsStepped) {
  // Makes rows far longer than the other values do. In the generated column case it is a, so with
  // b defaulting to 'd' the stored c comes to 3002 characters.
  const std::string long_text(3000, 'x');
  // Rows are picked so that one bound value has to become two stored ones, or fail. With ?1 as
  // both id and a, text '7' gives rowid 7 but stays text in the untyped a; 8 is stored; 9.0 gives
  // rowid 9; NULL takes the next rowid, 10; 'x' is refused as a rowid; the second 8 meets a key
  // already taken. Under affinities, '12' becomes 12 and the integer 4 becomes '4', while '0x10'
  // stays text in the NUMERIC column.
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
      // A table that asks nothing of a row but affinities and NOT NULL: rows
      // written as bound, beside every row that needs more (a rowid to
      // convert or refuse, a key taken, a NULL where NOT NULL stands).
      {"a plain table", "CREATE TABLE t(id INTEGER PRIMARY KEY, r REAL, n TEXT NOT NULL, x)",
       "INSERT INTO t VALUES(?1, ?2, ?3, ?4)",
       {{integer(1), Cell::of_real(1.5), text("a"), Cell::of_blob(std::string("\x00\x01", 2))},
        {Cell::null(), integer(2), text("b"), integer(7)},
        {integer(1), Cell::of_real(2.5), text("c"), Cell::null()},
        {integer(5), text("3.0"), Cell::null(), text("y")},
        {text("9"), text("x"), text("9"), Cell::of_real(-0.0)},
        {Cell::of_real(12.0), integer(1), text(""), Cell::null()},
        {Cell::of_real(12.5), integer(1), text("z"), Cell::null()},
        {Cell::of_blob("\x01"), integer(1), text("z"), Cell::null()},
        {Cell::null(), text(" 4 "), text("n"), Cell::of_real(0.25)},
        {integer(-3), Cell::null(), text(long_text.c_str()), integer(0)}}},
      {"a plain table's columns named in another order", "CREATE TABLE t(a TEXT, b INTEGER, c)",
       "INSERT INTO t(c, a) VALUES(?1, ?2)", {{integer(1), integer(2)}, {text("x"), Cell::null()}, {Cell::of_real(1.0), text("07")}}},
      {"one parameter in the rowid and a column, numbered from 2", "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b REAL)",
       "INSERT INTO t VALUES(?2, ?2, ?1)", {{Cell::of_real(0.5), integer(3)}, {integer(4), Cell::null()}, {text("z"), integer(3)}}},
      {"OR FAIL over a plain table", "CREATE TABLE t(id INTEGER PRIMARY KEY, a NOT NULL)", "INSERT OR FAIL INTO t VALUES(?1, ?2)",
       {{integer(1), text("a")}, {integer(1), text("b")}, {integer(2), Cell::null()}, {Cell::null(), text("c")}}},
      {"a plain table with indexes",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, a TEXT COLLATE NOCASE);"
       "CREATE INDEX tk ON t(k); CREATE INDEX tak ON t(a DESC, k)",
       "INSERT INTO t VALUES(?1, ?2, ?3)",
       {{integer(1), integer(5), text("b")}, {Cell::null(), text("5"), text("B")}, {integer(1), integer(6), text("c")},
        {integer(10), Cell::null(), Cell::null()}, {Cell::null(), Cell::of_real(2.0), text("a")},
        {Cell::null(), text("x"), text(long_text.c_str())}},
       {"SELECT id, k FROM t INDEXED BY tk WHERE k >= -100 ORDER BY k, id",
        "SELECT id FROM t INDEXED BY tk WHERE k IS NULL ORDER BY id",
        "SELECT id, a FROM t INDEXED BY tak WHERE a >= '' ORDER BY a DESC, k", "PRAGMA integrity_check"}},
      {"a key and a column that resolve their own conflicts",
       "CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, a NOT NULL ON CONFLICT IGNORE, b)",
       "INSERT INTO t VALUES(?1, ?2, ?3)",
       {{integer(1), text("a"), integer(1)}, {integer(1), text("b"), integer(2)}, {integer(2), Cell::null(), integer(3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new in-memory database for each case, since nearly all the schemas create a table by the
    // same name, t.
    auto db = connect::Database::open(":memory:");
    ASSERT_TRUE(db) << db.error().to_string();
    EnginePair pair(std::move(*db));
    ASSERT_TRUE(pair.connection.execute_batch(c.schema));
    ASSERT_TRUE(pair.sqlite.execute(c.schema).ok());
    // One transaction holds all the runs of a case. A run that fails must undo only its own insert
    // and leave the earlier rows and the transaction standing, or the later comparisons and the
    // COMMIT differ.
    ASSERT_TRUE(pair.same("BEGIN"));
    // Prepared once, outside the loop over runs: state that one execution leaves in the statement
    // can only show up in the next if the statement is the same.
    auto ours = pair.connection.prepare(c.insert);
    ASSERT_TRUE(ours) << ours.error().to_string();
    oracle::Statement theirs = pair.sqlite.prepare(c.insert);
    ASSERT_TRUE(theirs.ok()) << theirs.status();
    // The runs share one table, so their order is part of the case. In the plain table, ids 1, 2,
    // 9 and 12 are in when a NULL id comes ninth, so it gets 13; moving a run changes the rowids
    // after it.
    for (const std::vector<Cell>& run : c.runs) {
      // The reset comes before the binds because SQLite refuses to bind to a statement that has
      // been stepped and not reset, and this also holds after a run that failed.
      ours->reset();
      theirs.reset();
      for (std::size_t i = 0; i < run.size(); ++i) {
        ASSERT_TRUE(ours->bind(static_cast<std::uint32_t>(i + 1), value_of(run[i])));
        theirs.bind(static_cast<int>(i + 1), run[i]);
      }
      // SQLite is run to its end first. Whether it failed is read from the statement's status
      // further down, as the rows alone do not tell.
      const std::vector<oracle::Row> expected = theirs.rest();
      std::vector<oracle::Row> got;
      Result<bool> step = ours->step();
      // A step ends in one of three ways: an error, true for a row, or false when done. An INSERT
      // without RETURNING has no rows to give, so the body is skipped and got stays empty.
      while (step && *step) {
        oracle::Row row;
        for (std::size_t i = 0; i < ours->column_count(); ++i) {
          Result<Value> v = ours->column(i);
          ASSERT_TRUE(v);
          // Each value becomes a cell before the next step, so nothing kept in got depends on the
          // statement's current row.
          row.push_back(testing::cell_of(tree::OwnedDatum::from(*v)));
        }
        got.push_back(std::move(row));
        step = ours->step();
      }
      // Both sides must agree on success before either is looked at further, since the branches
      // below read an error from both or from neither. The message printed is that of the side
      // that failed.
      ASSERT_EQ(step.has_value(), theirs.ok()) << (step ? theirs.status().message : step.error().to_string());
      if (step) {
        EXPECT_TRUE(oracle::same_rows_in_order(got, expected));
      } else {
        // The extended code tells constraints apart that share one primary code, such as a taken
        // primary key and a taken UNIQUE value.
        EXPECT_EQ(step.error().extended_code, theirs.status().extended_code);
        EXPECT_EQ(std::string(step.error().message()), theirs.status().message);
      }
      // Asked after failed and ignored runs too, where last_insert_rowid() must still name the
      // last row that went in.
      EXPECT_TRUE(pair.same("SELECT last_insert_rowid(), changes(), total_changes()"));
    }
    EXPECT_TRUE(pair.same("COMMIT"));
    EXPECT_TRUE(pair.same_tables({"t"}));
    // INDEXED BY makes the query read through the named index, so an entry missing there shows
    // even when the table is right. For tk, k >= -100 finds ids 11, 1, 2 and 12, the last because
    // text 'x' sorts after numbers; id 10 has a NULL k and needs the IS NULL query.
    for (const char* check : c.checks) EXPECT_TRUE(pair.same(check));
    // A plain substring search: any schema with "log" in it, even inside another word, is taken to
    // have a table of that name.
    if (std::string_view(c.schema).find("log") != std::string_view::npos) {
      EXPECT_TRUE(pair.same_tables({"log"}));
    }
  }
}

// Rows run at once into plain tables: each row written as given until one
// needs more (a rowid to convert), the rest as the statement runs them
// otherwise; only a run that fails is declined, and its rows then run one by
// one. The errors, the counters and the table as SQLite's after the same
// rows one by one.
TEST(PreparedInsertDifferential, RowsAtOnceIntoPlainTables) {
  // In the first case SQLite takes all seven rows, with rowids 1, 2, 7, 4, 8, 9 and 10, so the
  // batch must not be declined. In the other two the third and the second row fail, so it must be.
  const std::vector<Case> cases = {
      {"rowids to convert", "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b REAL); CREATE INDEX tb ON t(b)",
       "INSERT INTO t VALUES(?1, ?2, ?3)",
       {{integer(1), text("a"), integer(1)}, {Cell::null(), text("b"), Cell::of_real(2.5)},
        {text("7"), text("c"), text("3")}, {integer(4), Cell::null(), integer(4)}, {Cell::null(), text("e"), Cell::null()},
        {Cell::of_real(9.0), text("f"), integer(1)}, {integer(10), text("g"), integer(2)}}},
      {"a key taken", "CREATE TABLE t(id INTEGER PRIMARY KEY, a); CREATE INDEX ta ON t(a)", "INSERT INTO t VALUES(?1, ?2)",
       {{integer(1), text("a")}, {integer(2), text("b")}, {integer(1), text("c")}, {integer(3), text("d")}}},
      {"a NULL where NOT NULL stands", "CREATE TABLE t(a TEXT NOT NULL, b)", "INSERT INTO t VALUES(?1, ?2)",
       {{text("a"), integer(1)}, {Cell::null(), integer(2)}, {text("c"), integer(3)}}},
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
    // Without this a statement that does not qualify could pass through the one-by-one path alone
    // and leave the batch untested.
    ASSERT_TRUE(*ours->can_run_rows_at_once());
    std::vector<std::vector<Value>> rows;
    for (const std::vector<Cell>& run : c.runs) {
      // The reference is good only until the next emplace_back may move the outer vector's
      // elements, so it is filled within the same pass.
      std::vector<Value>& row = rows.emplace_back();
      for (const Cell& cell : run) row.push_back(value_of(cell));
    }
    // Three outcomes are kept apart: an error, which ends the test; an empty optional, meaning the
    // batch was declined; and a number, meaning it ran. A declined batch must leave no rows
    // behind, because the loop below inserts them all again from the first.
    Result<std::optional<std::int64_t>> ran = ours->run_rows_at_once(rows);
    ASSERT_TRUE(ran) << ran.error().to_string();
    std::vector<std::string> our_errors, their_errors;
    if (!*ran) {
      for (const std::vector<Cell>& run : c.runs) {
        ours->reset();
        for (std::size_t i = 0; i < run.size(); ++i) ASSERT_TRUE(ours->bind(static_cast<std::uint32_t>(i + 1), value_of(run[i])));
        Result<bool> step = ours->step();
        // An empty string stands for success, so position i in both lists belongs to run i. In the
        // "a key taken" case only the third entry has a message.
        our_errors.push_back(step ? "" : std::string(step.error().message()));
      }
    }
    for (const std::vector<Cell>& run : c.runs) {
      theirs.reset();
      for (std::size_t i = 0; i < run.size(); ++i) theirs.bind(static_cast<int>(i + 1), run[i]);
      (void)theirs.rest();
      their_errors.push_back(theirs.ok() ? "" : theirs.status().message);
    }
    const bool all_written = std::ranges::all_of(their_errors, [](const std::string& e) { return e.empty(); });
    // The batch must run exactly when SQLite wrote every row one by one; declining rows that would
    // all have gone in is a failure as well.
    EXPECT_EQ(ran->has_value(), all_written);
    // Only the one-by-one path fills our_errors. After a batch that ran, the list is empty and
    // would not match SQLite's list of empty strings.
    if (!*ran) {
      EXPECT_EQ(our_errors, their_errors);
    }
    // After a batch that ran, changes() must be 1, as after SQLite's last single insert, and not
    // the number of rows in the batch. After a declined one, total_changes() shows whether the
    // attempt was counted.
    EXPECT_TRUE(pair.same("SELECT last_insert_rowid(), changes(), total_changes()"));
    EXPECT_TRUE(pair.same("COMMIT"));
    EXPECT_TRUE(pair.same_tables({"t"}));
    // Checks the indexes against the table's rows, which reading t by itself might not reveal.
    EXPECT_TRUE(pair.same("PRAGMA integrity_check"));
  }
}

// A text bound in UTF-16 is stored as its UTF-8 text, as SQLite stores the same text.
TEST(PreparedInsertDifferential, TextBoundInUtf16) {
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  const char* schema = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b)";
  ASSERT_TRUE(pair.connection.execute_batch(schema));
  ASSERT_TRUE(pair.sqlite.execute(schema).ok());
  // ?2 goes both into a TEXT column and into one with no declared type, so the converted text has
  // to reach both.
  const char* insert = "INSERT INTO t VALUES(?1, ?2, ?2)";
  auto ours = pair.connection.prepare(insert);
  ASSERT_TRUE(ours) << ours.error().to_string();
  oracle::Statement theirs = pair.sqlite.prepare(insert);
  // Five characters in six bytes, as the é takes two. The space after \xa9 also ends the hex
  // escape, which would otherwise take in a following digit.
  const std::string utf8 = "h\xc3\xa9 12";
  // The same five characters in ten bytes, low byte first, with no byte order mark and no
  // terminator, so sizeof is exactly the text's length.
  const std::uint8_t utf16[] = {'h', 0, 0xe9, 0, ' ', 0, '1', 0, '2', 0};
  // The second id repeats the insert through the same statement after a reset, with the UTF-16
  // value bound anew.
  for (std::int64_t id : {1, 2}) {
    ours->reset();
    theirs.reset();
    ASSERT_TRUE(ours->bind(1, Value::integer(id)));
    // The value is a borrowed view, so the array has to live until the step is done; it is
    // declared outside the loop and does.
    ASSERT_TRUE(ours->bind(2, Value::borrowed_text(ByteSpan(utf16, sizeof utf16), TextEncoding::Utf16Le)));
    theirs.bind(1, Cell::of_integer(id));
    theirs.bind(2, Cell::of_text(utf8));
    (void)theirs.rest();
    ASSERT_TRUE(theirs.ok()) << theirs.status();
    ASSERT_TRUE(ours->step());
  }
  EXPECT_TRUE(pair.same_tables({"t"}));
  // length(a) is 5 only if the bytes were converted: it counts characters of the stored text, not
  // the ten bytes bound.
  EXPECT_TRUE(pair.same("SELECT typeof(a), length(a), typeof(b) FROM t"));
}

}  // namespace
}  // namespace qv::engine
