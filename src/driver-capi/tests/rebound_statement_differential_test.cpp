// One prepared statement run again and again beside SQLite's, with the
// bindings changed between runs one slot at a time, a slot taking every kind
// of value in turn, runs with nothing bound again, and the schema changed
// under it: each run's rows, columns, rows changed, last_insert_rowid and
// the status of a failure agree with SQLite's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/sqlite_oracle.h"
#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/oracle_cells.h"
#include "driver/error.h"

namespace qv {
namespace {

using oracle::Cell;

// A step of a script both sides follow.
struct Step {
  // The kind decides which fields count: Bind reads index and value, Batch reads sql, while Clear
  // and Run read none of them.
  enum class Kind { Bind, Clear, Run, Batch } kind;
  int index = 0;
  Cell value = Cell::null();
  const char* sql = nullptr;
};

// These four helpers fill the fields their kind does not use with neutral values, so that a script
// reads as a plain list of actions.
Step bind(int index, Cell value) { return {Step::Kind::Bind, index, std::move(value), nullptr}; }
Step clear() { return {Step::Kind::Clear, 0, Cell::null(), nullptr}; }
Step run() { return {Step::Kind::Run, 0, Cell::null(), nullptr}; }
Step batch(const char* sql) { return {Step::Kind::Batch, 0, Cell::null(), sql}; }

struct Script {
  const char* name;
  const char* schema;
  const char* statement;
  std::vector<Step> steps;
};

// Maps a cell to the bind call for its type, so both sides get the same value. A type outside the
// five cases falls through to -1, which fails the check for 0 in follow.
std::int32_t bind_ours(quorvandel_stmt* stmt, int index, const Cell& value) {
  const auto at = static_cast<std::uint32_t>(index);
  switch (value.type) {
    case oracle::Type::Null: return quorvandel_bind_null(stmt, at);
    case oracle::Type::Integer: return quorvandel_bind_int(stmt, at, value.integer);
    case oracle::Type::Real: return quorvandel_bind_real(stmt, at, value.real);
    // The length goes along with the pointer, so a text such as x, NUL, y is bound as three bytes
    // and does not end at the NUL.
    case oracle::Type::Text: return quorvandel_bind_text(stmt, at, value.bytes.data(), value.bytes.size());
    case oracle::Type::Blob: return quorvandel_bind_blob(stmt, at, value.bytes.data(), value.bytes.size());
  }
  return -1;
}

// The run of the prepared statement on both sides, compared.
void run_both(oracle::Database& lite, oracle::Statement& theirs, quorvandel_conn* conn, quorvandel_stmt* ours) {
  // Stepping to the end comes before the status is read, because a failure can arise on any step.
  // For an INSERT it is also the stepping that does the write.
  const std::vector<oracle::Row> expected = theirs.rest();
  const oracle::Status status = theirs.status();
  theirs.reset();  // SQLite takes new bindings only once reset
  quorvandel_rows* rows = nullptr;
  quorvandel_error* error = nullptr;
  const std::int32_t got = quorvandel_stmt_execute(ours, UINT64_MAX, &rows, &error);
  // SQLite decides whether the run should fail. If it does, its extended code and message go
  // through the driver's own mapping and only the resulting status is compared. The early return
  // skips the row checks, since a failed run has no rows to compare, and the script goes on with
  // its next step.
  if (!status.ok()) {
    const auto want = driver::error::status_of(DbError::with_text(status.extended_code, status.message));
    EXPECT_EQ(got, static_cast<std::int32_t>(want)) << status.message;
    quorvandel_error_free(error);
    return;
  }
  ASSERT_EQ(got, 0) << quorvandel_error_message(error);
  // Names are asked for after each run, not once at prepare, because a schema change can alter
  // them: SELECT * gains a column after ADD COLUMN.
  const std::vector<std::string> names = theirs.column_names();
  // Both counts are asserted before the loops that index by them, so a result of another size ends
  // this comparison instead of being read out of range.
  ASSERT_EQ(quorvandel_rows_column_count(rows), names.size());
  for (std::size_t c = 0; c < names.size(); ++c) EXPECT_EQ(quorvandel_rows_column_name(rows, c), names[c]);
  ASSERT_EQ(quorvandel_rows_count(rows), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t c = 0; c < expected[r].size(); ++c)
      EXPECT_EQ(capi_test::cell_at(rows, r, c), expected[r][c]) << "row " << r << " column " << c;
  // Only a statement without columns has its count compared. SQLite's changes() still holds the
  // count of an earlier write after a SELECT, so it would say nothing about that run. INSERT with
  // RETURNING has columns and is skipped here too; the plain INSERT script covers the count.
  if (names.empty()) {
    EXPECT_EQ(quorvandel_rows_affected(rows), static_cast<std::uint64_t>(lite.changes()));
  }
  // Checked after reads as well, which must leave the value alone. In the schema script the setup
  // inserts ids 1 to 3, so the first SELECT must still find 3 on both sides.
  EXPECT_EQ(quorvandel_last_insert_rowid(conn), lite.query("SELECT last_insert_rowid()").rows.at(0).at(0).integer);
  quorvandel_rows_free(rows);
}

// Plays one script on a new pair of in-memory databases. The schema goes in before the prepare, as
// the statement may name its tables, and each side then keeps that one statement for all the
// steps. On the SQLite side, lite is declared before theirs so that the statement is destroyed
// before its database.
void follow(const Script& script) {
  SCOPED_TRACE(script.name);
  oracle::Database lite;
  ASSERT_TRUE(lite.execute(script.schema).ok());
  quorvandel_db* db = nullptr;
  quorvandel_conn* conn = nullptr;
  ASSERT_EQ(quorvandel_open(":memory:", QUORVANDEL_OPEN_CREATE, &db, nullptr), 0);
  ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  ASSERT_EQ(quorvandel_execute_batch(conn, script.schema, nullptr), 0);
  oracle::Statement theirs = lite.prepare(script.statement);
  ASSERT_TRUE(theirs.ok()) << theirs.status().message;
  quorvandel_stmt* ours = nullptr;
  ASSERT_EQ(quorvandel_prepare(conn, script.statement, &ours, nullptr), 0);
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    // Steps count from 0 and include the binds: in the first script, step 2 is the first run.
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = script.steps[i];
    switch (step.kind) {
      case Step::Kind::Bind:
        theirs.bind(step.index, step.value);
        EXPECT_EQ(bind_ours(ours, step.index, step.value), 0);
        break;
      case Step::Kind::Clear:
        theirs.clear_bindings();
        quorvandel_clear_bindings(ours);
        break;
      case Step::Kind::Run: run_both(lite, theirs, conn, ours); break;
      case Step::Kind::Batch:
        // No read is in progress here, since run_both drains and resets theirs. SQLite refuses
        // DROP TABLE while a SELECT is still open.
        ASSERT_TRUE(lite.execute(step.sql).ok()) << step.sql;
        ASSERT_EQ(quorvandel_execute_batch(conn, step.sql, nullptr), 0) << step.sql;
        break;
    }
  }
  // Released from the inside out: statement, connection, then database, whose close must report
  // success.
  quorvandel_stmt_free(ours);
  quorvandel_conn_free(conn);
  EXPECT_EQ(quorvandel_close(db, nullptr), 0);
}

TEST(ReboundStatementDifferential, RunsAgreeWithSqliteAsBindingsAndSchemaChange) {
  // The explicit length keeps the bytes from the NUL onward; without it the constructor would stop
  // there, and high_bytes would be empty.
  const std::string nul_inside("x\0y", 3);
  const std::string high_bytes("\x00\xff\x10", 3);
  // Order matters within a script, since each run starts from the bindings the last one left. In
  // the RETURNING script the repeated 'twelve' fails, 12.5 then goes in, and the two runs after
  // clear() both succeed because a UNIQUE column admits several NULLs. In the schema script the
  // run after DROP TABLE fails, and the same statement must answer again once a table named s is
  // back. The pair 0.0 and -0.0 compares equal as numbers but differs in its bits.
  const Script scripts[] = {
      {"one slot takes every kind in turn",
       "CREATE TABLE unused(x)",
       "SELECT ?1, typeof(?1), length(?1), ?2, ?1 = ?2",
       {bind(1, Cell::of_integer(5)), bind(2, Cell::of_text("abc")), run(),
        bind(1, Cell::of_real(2.5)), run(),
        bind(1, Cell::of_text(nul_inside)), run(),
        bind(1, Cell::of_blob(high_bytes)), run(),
        bind(1, Cell::null()), run(),
        bind(1, Cell::of_text("")), run(),
        bind(1, Cell::of_blob("")), run(),
        bind(1, Cell::of_text("abc")), run(),
        bind(1, Cell::of_text("abd")), run(),  // the same kind and length, other bytes
        bind(1, Cell::of_blob("abd")), run(),
        bind(1, Cell::of_blob("abc")), run(),
        bind(1, Cell::of_text("abc")), run(),  // the same bytes as text again
        bind(1, Cell::of_real(0.0)), run(),
        bind(1, Cell::of_real(-0.0)), run(),
        bind(1, Cell::of_integer(5)), bind(1, Cell::of_text("abc")), run(),
        run(), run(),
        bind(2, Cell::of_integer(-1)), run(),
        clear(), run(),
        bind(2, Cell::of_real(1e308)), run()}},
      {"writes rebinding some slots, or none",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c UNIQUE)",
       "INSERT INTO t(a, b, c) VALUES (?1, ?2, ?3) RETURNING id, a, b, c, typeof(c)",
       {bind(1, Cell::of_integer(1)), bind(2, Cell::of_text("alpha")), bind(3, Cell::of_integer(10)), run(),
        bind(3, Cell::of_integer(11)), run(),
        bind(1, Cell::of_blob(high_bytes)), bind(3, Cell::of_text("twelve")), run(),
        run(),  // the same c again breaks its uniqueness, as in SQLite
        bind(3, Cell::of_real(12.5)), run(),
        bind(2, Cell::null()), bind(3, Cell::of_blob("")), run(),
        clear(), run(), run()}},
      {"writes without rows back",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)",
       "INSERT INTO t(a, b) VALUES (?1, ?2)",
       {bind(1, Cell::of_integer(1)), bind(2, Cell::of_text("alpha")), run(), run(),
        bind(1, Cell::of_integer(2)), run(),
        bind(2, Cell::of_blob("alpha")), run(), run()}},
      {"the schema changes between runs",
       "CREATE TABLE s(id INTEGER PRIMARY KEY, v); INSERT INTO s VALUES (1, 'one'), (2, 'two'), (3, 'three')",
       "SELECT * FROM s WHERE id >= ?1 ORDER BY id",
       {bind(1, Cell::of_integer(1)), run(),
        batch("ALTER TABLE s ADD COLUMN extra DEFAULT 'e'"), run(),
        bind(1, Cell::of_integer(2)), run(),
        batch("ALTER TABLE s RENAME COLUMN v TO w"), run(),
        batch("CREATE INDEX s_w ON s(w)"), bind(1, Cell::of_integer(3)), run(),
        batch("DROP TABLE s"), run(),
        batch("CREATE TABLE s(id INTEGER PRIMARY KEY, other); INSERT INTO s VALUES (3, 'o'), (4, 'p')"), run(),
        bind(1, Cell::of_integer(4)), run()}},
  };
  // A fatal assertion in follow returns from follow alone, so the remaining scripts still run.
  for (const Script& script : scripts) follow(script);
}

// Text that is not UTF-8 binds as a blob of its bytes (the driver's own rule,
// where SQLite would keep it as text); the slot then takes text again.
TEST(ReboundStatementDifferential, TextThatIsNotUtf8BindsAsABlobInASlotThatHeldText) {
  quorvandel_db* db = nullptr;
  quorvandel_conn* conn = nullptr;
  ASSERT_EQ(quorvandel_open(":memory:", QUORVANDEL_OPEN_CREATE, &db, nullptr), 0);
  ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  quorvandel_stmt* stmt = nullptr;
  ASSERT_EQ(quorvandel_prepare(conn, "SELECT typeof(?1), hex(?1)", &stmt, nullptr), 0);
  // Joins the two cells with a space: typeof shows which kind was bound, and hex shows that the
  // bytes came through unchanged.
  const auto ran = [&] {
    quorvandel_rows* rows = nullptr;
    // EXPECT is needed here, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(quorvandel_stmt_execute(stmt, UINT64_MAX, &rows, nullptr), 0);
    const std::string out = capi_test::cell_at(rows, 0, 0).bytes + " " + capi_test::cell_at(rows, 0, 1).bytes;
    quorvandel_rows_free(rows);
    return out;
  };
  struct Case {
    std::string bytes;
    const char* answer;
  };
  // Text and blob answers alternate on one statement, so each bind must also change the kind left
  // by the one before. The bytes C3 A9 form one valid UTF-8 character, while C3 alone is a lead
  // byte with nothing after it and becomes a blob. Empty input stays text, with empty hex after
  // the space.
  const Case cases[] = {{"abcd", "text 61626364"}, {"ab\xff", "blob 6162FF"}, {"\xc3\xa9", "text C3A9"},
                        {std::string("\xc3", 1), "blob C3"}, {"", "text "}};
  for (const Case& c : cases) {
    ASSERT_EQ(quorvandel_bind_text(stmt, 1, c.bytes.data(), c.bytes.size()), 0);
    EXPECT_EQ(ran(), c.answer) << oracle::printable(c.bytes);
  }
  // A null pointer binds NULL even with a length of 3: typeof gives null and hex of NULL is empty,
  // hence the trailing space.
  ASSERT_EQ(quorvandel_bind_text(stmt, 1, nullptr, 3), 0);
  EXPECT_EQ(ran(), "null ");
  quorvandel_stmt_free(stmt);
  quorvandel_conn_free(conn);
  EXPECT_EQ(quorvandel_close(db, nullptr), 0);
}

}  // namespace
}  // namespace qv
