// The SQLite oracle library itself: typed rows, names and declared types,
// result codes with messages and offsets, the change counters, the pinned
// clock, and the row comparisons the differential tests rely on. (Named a
// differential test because it is built only where the oracle is.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"

namespace qv::oracle {
namespace {

using ::testing::HasSubstr;

// Values go in through bound parameters and are compared on the way out as typed cells, so a wrong
// conversion in either direction shows up as a differing cell.
TEST(SqliteOracle, ReadsRowsTypedAsSqliteStoresThem) {
  Database db;
  ASSERT_TRUE(db.open_status().ok());
  ASSERT_TRUE(db.execute("CREATE TABLE t(i INTEGER, r REAL, x TEXT, b BLOB, n)").ok());
  // The blobs need the explicit length 2: they begin with a zero byte, and a string built from the
  // bare literal would end there and be empty.
  const Cell values[] = {Cell::of_integer(7), Cell::of_real(1.5), Cell::of_integer(7), Cell::of_blob(std::string("\0\xff", 2)),
                         Cell::null()};
  const QueryResult insert = db.query("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", values);
  ASSERT_TRUE(insert.status.ok()) << insert.status;
  EXPECT_EQ(db.changes(), 1);
  // Each INSERT ... SELECT doubles the table, from 1 row to 2 and then to 4. changes() covers just
  // the last statement, hence 2, while total_changes() adds up 1 + 1 + 2 = 4.
  ASSERT_TRUE(db.execute("INSERT INTO t SELECT * FROM t; INSERT INTO t SELECT * FROM t").ok());
  EXPECT_EQ(db.changes(), 2);
  EXPECT_EQ(db.total_changes(), 4);

  // The TEXT column stored the integer as text; REAL 3 reads back as REAL.
  const QueryResult r = db.query("SELECT i, r, x, b, n, i + 0.5 AS half, 3.0, '' FROM t LIMIT 1");
  ASSERT_TRUE(r.status.ok()) << r.status;
  // An expression without an alias is named by its source text, quotes included. Declared types
  // exist for plain columns alone, and column n was created without one, so it gives nullopt like
  // the expressions.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"i", "r", "x", "b", "n", "half", "3.0", "''"}));
  using T = std::optional<std::string>;
  EXPECT_EQ(r.declared_types, (std::vector<T>{"INTEGER", "REAL", "TEXT", "BLOB", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt}));
  const Row expected = {Cell::of_integer(7), Cell::of_real(1.5),  Cell::of_text("7"), Cell::of_blob(std::string("\0\xff", 2)),
                        Cell::null(),        Cell::of_real(7.5), Cell::of_real(3),   Cell::of_text("")};
  // All four rows are copies of the first, so LIMIT 1 needs no ORDER BY to give a fixed answer.
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], expected);

  // Named parameters, UTF-16 text, a statement run again after a reset.
  Statement s = db.prepare("SELECT :a || ?2, typeof(?2)");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s.parameter_count(), 2);
  // :a takes index 1, and both uses of ?2 share index 2, which makes the count 2. The bytes E9 00
  // are U+00E9 in little-endian UTF-16, and the result comes back as the UTF-8 bytes C3 A9.
  s.bind(":a", Cell::of_text("h")).bind_text16(2, std::string("\xE9\x00", 2));
  EXPECT_EQ(s.rest(), (std::vector<Row>{{Cell::of_text("h\xC3\xA9"), Cell::of_text("text")}}));
  EXPECT_FALSE(s.next());
  s.reset();
  // Just parameter 2 is bound again. The reset keeps the value of :a, so the second run gives "h1"
  // and typeof now sees an integer.
  s.bind(2, Cell::of_integer(1));
  EXPECT_EQ(s.rest(), (std::vector<Row>{{Cell::of_text("h1"), Cell::of_text("integer")}}));
  EXPECT_FALSE(s.bind(":nosuch", Cell::null()).ok());

  // Texts as SQLite renders them.
  EXPECT_EQ(db.text_rows("SELECT i, r, n FROM t LIMIT 1"),
            (std::vector<std::vector<T>>{{T("7"), T("1.5"), std::nullopt}}));
  EXPECT_TRUE(db.prepare("  /* only a comment */ ").empty());
}

// The table holds the value 1 from the start, so each further INSERT of 1 fails and changes
// nothing. The cases therefore don't depend on one another's order.
TEST(SqliteOracle, ReportsCodesMessagesAndOffsets) {
  Database db;
  ASSERT_TRUE(db.execute("CREATE TABLE u(a UNIQUE); INSERT INTO u VALUES (1)").ok());
  // Each status lists the primary code, the extended code, the message and the byte offset, with
  // -1 where SQLite gives no position. The extended code keeps the primary one in its low byte:
  // 2067 = 8 * 256 + 19. In the script case, "SELECT 1; " takes 10 bytes and "SELECT " 7 more,
  // hence offset 17.
  const struct {
    const char* sql;
    Status status;
  } cases[] = {
      {"SELECT nosuch FROM u", {1, 1, "no such column: nosuch", 7}},
      {"SELECT 1 +", {1, 1, "incomplete input", -1}},
      {"INSERT INTO u VALUES (1)", {19, 2067, "UNIQUE constraint failed: u.a", -1}},
      // In a script the offset counts from the start of the script.
      {"SELECT 1; SELECT nosuch", {1, 1, "no such column: nosuch", 17}},
      {"SELECT 1; INSERT INTO u VALUES (1); SELECT 2", {19, 2067, "UNIQUE constraint failed: u.a", -1}},
  };
  for (const auto& c : cases) {
    const Status s = db.execute(c.sql);
    EXPECT_EQ(s.code, c.status.code) << c.sql << ": " << s;
    EXPECT_EQ(s.extended_code, c.status.extended_code) << c.sql << ": " << s;
    EXPECT_EQ(s.message, c.status.message) << c.sql;
    EXPECT_EQ(s.offset, c.status.offset) << c.sql << ": " << s;
  }
  // The error is there as soon as the statement is prepared, without running it.
  EXPECT_EQ(db.prepare("SELECT nosuch").status().offset, 7);
  EXPECT_EQ(db.query("SELECT * FROM u WHERE a = ?1", std::vector<Cell>{Cell::of_integer(1)}).rows.size(), 1u);

  // The call returns the limit it replaces. The new limit of 100 bytes stays in force for this
  // connection, so whatever runs after it here must keep its values short.
  EXPECT_EQ(db.set_limit(Limit::Length, 100), 1000000000);
  EXPECT_EQ(db.query("SELECT randomblob(200)").status.code, 18);  // SQLITE_TOOBIG
  db.define_subtype_function("subtype_of");
  // json() marks its result with subtype 74, while the same text as a plain literal carries none
  // and reads as 0.
  EXPECT_EQ(db.query("SELECT subtype_of(json('[1]')), subtype_of('[1]')").rows,
            (std::vector<Row>{{Cell::of_integer(74), Cell::of_integer(0)}}));
}

TEST(SqliteOracle, OpensFilesAndPinsTheClock) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and it holds the directory's real name afterwards.
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/qv_oracle_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string path = (dir / "a.db").string();
  {
    // The inner block destroys this database before the next one opens the same file read-only.
    Database db(path);
    ASSERT_TRUE(db.open_status().ok()) << db.open_status();
    ASSERT_TRUE(db.execute("CREATE TABLE t(a); INSERT INTO t VALUES (1)").ok());
  }
  {
    OpenOptions read_only;
    read_only.read_only = true;
    Database db(path, read_only);
    ASSERT_TRUE(db.open_status().ok());
    EXPECT_EQ(db.query("SELECT a FROM t").rows, (std::vector<Row>{{Cell::of_integer(1)}}));
    EXPECT_EQ(db.execute("INSERT INTO t VALUES (2)").code, 8);  // SQLITE_READONLY
  }
  OpenOptions existing;
  // With creation turned off, a missing file has to be an error instead of a new, empty database.
  existing.create = false;
  EXPECT_EQ(Database((dir / "missing.db").string(), existing).open_status().code, 14);  // SQLITE_CANTOPEN
  std::filesystem::remove_all(dir);

  // 'now' is the given instant, in any number of databases at once.
  Database first(OpenOptions{.now_ms = 2460000 * 86400000LL});
  // The instant is a Julian day number in milliseconds, and Julian days begin at noon: day 2460000
  // starts on 2023-02-24 at 12:00. Day 2460001 plus 43200000 ms, half a day, is midnight at the
  // start of 2023-02-26. Both databases are open before either is queried, so a clock shared
  // between them would fail one check.
  Database second(OpenOptions{.now_ms = 2460001 * 86400000LL + 43200000});
  EXPECT_EQ(first.query("SELECT datetime('now')").rows, (std::vector<Row>{{Cell::of_text("2023-02-24 12:00:00")}}));
  EXPECT_EQ(second.query("SELECT datetime('now')").rows, (std::vector<Row>{{Cell::of_text("2023-02-26 00:00:00")}}));
}

TEST(OracleRows, ComparisonsNameTheFirstDifference) {
  const Cell one = Cell::of_integer(1);
  const Cell two = Cell::of_integer(2);
  const struct {
    const char* what;
    std::vector<Row> ours;
    std::vector<Row> sqlite;
    bool in_order;
    bool any_order;
    const char* message;  // part of the in-order failure, else of the any-order one
  } cases[] = {
      {"equal", {{one, Cell::of_text("a")}, {two, Cell::null()}}, {{one, Cell::of_text("a")}, {two, Cell::null()}}, true,
       true, ""},
      {"no rows", {}, {}, true, true, ""},
      {"reordered", {{one}, {two}}, {{two}, {one}}, false, true, "row 0 differs, column 0: ours INTEGER 1, SQLite INTEGER 2"},
      {"one value differs", {{one, Cell::of_text("a")}, {two, Cell::of_text("b")}},
       {{one, Cell::of_text("a")}, {two, Cell::of_text("c")}}, false, false,
       "row 1 differs, column 1: ours TEXT 'b', SQLite TEXT 'c'\n  ours:   (INTEGER 2, TEXT 'b')\n  SQLite: (INTEGER 2, TEXT 'c')"},
      {"NULL against empty text", {{Cell::null()}}, {{Cell::of_text("")}}, false, false, "ours NULL, SQLite TEXT ''"},
      {"1 against 1.0", {{one}}, {{Cell::of_real(1.0)}}, false, false, "ours INTEGER 1, SQLite REAL 1.0"},
      {"zero against minus zero", {{Cell::of_real(0.0)}}, {{Cell::of_real(-0.0)}}, false, false, "ours REAL 0.0, SQLite REAL -0.0"},
      {"a row missing", {{one}}, {{one}, {two}}, false, false, "1 row in ours, 2 rows in SQLite; the first missing row, 1: (INTEGER 2)"},
      {"a column missing", {{one, two}}, {{one}}, false, false, "row 0 differs, 2 columns in ours, 1 column in SQLite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ::testing::AssertionResult in_order = same_rows_in_order(c.ours, c.sqlite);
    const ::testing::AssertionResult any_order = same_rows_in_any_order(c.ours, c.sqlite);
    // The conversion of AssertionResult to bool is explicit, so EXPECT_EQ needs the cast.
    EXPECT_EQ(static_cast<bool>(in_order), c.in_order) << in_order.message();
    EXPECT_EQ(static_cast<bool>(any_order), c.any_order) << any_order.message();
    // The cases that pass in order have an empty message, which HasSubstr finds in any text.
    EXPECT_THAT(in_order ? any_order.message() : in_order.message(), HasSubstr(c.message));
  }
  // A multiset: the same rows as often on each side.
  const std::vector<Row> ours = {{one}, {one}, {two}};
  // Both sides have three rows, so the row counts alone can't tell them apart. Row 2 matches, 1 is
  // held twice against once, and 3 is on one side only; the message has to report both
  // differences.
  const std::vector<Row> sqlite = {{two}, {one}, {Cell::of_integer(3)}};
  const ::testing::AssertionResult r = same_rows_in_any_order(ours, sqlite);
  EXPECT_FALSE(r);
  EXPECT_THAT(r.message(), HasSubstr("ours holds (INTEGER 1) 2 times, SQLite 1 time"));
  EXPECT_THAT(r.message(), HasSubstr("SQLite holds (INTEGER 3) 1 time, ours 0 times"));
}

}  // namespace
}  // namespace qv::oracle
