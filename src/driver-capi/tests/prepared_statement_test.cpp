// A prepared statement keeps its compiled form across runs: after a schema
// change, a rolled-back transaction, another process's commit and a pragma
// that changes what it answers, a run of the kept statement gives what a new
// prepare of the same text gives. Text that goes on past its first statement
// is refused with the offset of what follows, by every road that runs text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/capi_test_support.h"

namespace qv {
namespace {

using capi_test::batch;
using capi_test::Dir;

// The column names and every value of the rows, as one line of text.
std::string shown(quorvandel_rows* rows) {
  std::string out;
  // Names come first so that a column added or dropped under SELECT * shows even when no row
  // matches.
  for (std::uint64_t c = 0; c < quorvandel_rows_column_count(rows); ++c)
    out += std::string(quorvandel_rows_column_name(rows, c)) + ",";
  for (std::uint64_t r = 0; r < quorvandel_rows_count(rows); ++r) {
    // Only rows write this mark, so text without it means an empty result or an error without one;
    // the last check of the first test relies on that.
    out += "|";
    for (std::uint64_t c = 0; c < quorvandel_rows_column_count(rows); ++c) {
      std::uint64_t length = 0;
      const void* bytes = quorvandel_value_bytes(rows, r, c, &length);
      // The type code goes in front so that values of different types stay different even when
      // their bytes are alike.
      out += std::to_string(quorvandel_value_type(rows, r, c)) + ":" +
             (bytes ? std::string(static_cast<const char*>(bytes), length) : std::string()) + ";";
    }
  }
  return out;
}

// The statement run with ?1 bound, its rows shown; the error's message when it fails.
std::string run_kept(quorvandel_stmt* stmt, std::int64_t bound) {
  // Bound anew before every run, on the same handle, with no reset call in between.
  EXPECT_EQ(quorvandel_bind_int(stmt, 1, bound), 0);
  quorvandel_rows* rows = nullptr;
  quorvandel_error* error = nullptr;
  if (quorvandel_stmt_execute(stmt, UINT64_MAX, &rows, &error) != 0) {
    // Copied into a string before the error is freed, because the message is still needed for the
    // return value.
    std::string message = quorvandel_error_message(error);
    quorvandel_error_free(error);
    return "error: " + message;
  }
  std::string out = shown(rows);
  quorvandel_rows_free(rows);
  return out;
}

// Prepares, runs once and frees. A failed prepare gives the same "error: " form as a failed run,
// so a new statement that fails to compile still compares equal to a kept one that fails with the
// same message only when it is executed.
std::string run_fresh(quorvandel_conn* conn, const char* sql, std::int64_t bound) {
  quorvandel_stmt* stmt = nullptr;
  quorvandel_error* error = nullptr;
  if (quorvandel_prepare(conn, sql, &stmt, &error) != 0) {
    std::string message = quorvandel_error_message(error);
    quorvandel_error_free(error);
    return "error: " + message;
  }
  std::string out = run_kept(stmt, bound);
  quorvandel_stmt_free(stmt);
  return out;
}

TEST(PreparedStatement, AKeptStatementAnswersAsANewPrepareAfterEveryChange) {
  Dir dir;
  const std::string path = (dir.path / "t.qv").string();
  quorvandel_db* db = nullptr;
  ASSERT_EQ(quorvandel_open_with_timeout(path.c_str(), 1, 5000, &db, nullptr), 0);
  quorvandel_conn* conn = nullptr;
  ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  ASSERT_EQ(batch(conn, "CREATE TABLE t(x INTEGER, s TEXT); INSERT INTO t VALUES (1, 'apple'), (2, 'Banana'), "
                        "(3, 'avocado')"),
            0);
  const char* const texts[] = {
      "SELECT * FROM t WHERE x >= ?1 ORDER BY x",
      "SELECT count(*) FROM t WHERE s LIKE 'a%' AND x >= ?1",
      "SELECT x FROM t WHERE x >= ?1",
  };
  // Prepared once, before any change, and never again; preparing them later would leave nothing
  // stale to test.
  quorvandel_stmt* kept[std::size(texts)] = {};
  for (std::size_t i = 0; i < std::size(texts); ++i) ASSERT_EQ(quorvandel_prepare(conn, texts[i], &kept[i], nullptr), 0);
  const auto all_agree = [&](const char* after) {
    for (std::size_t i = 0; i < std::size(texts); ++i)
      EXPECT_EQ(run_fresh(conn, texts[i], 2), run_kept(kept[i], 2)) << texts[i] << " after " << after;
  };
  // Besides giving a baseline, this runs each kept statement once, so the first change already
  // meets a statement that has been executed.
  all_agree("nothing");
  struct Change {
    const char* name;
    const char* sql;  // null: another process commits
  };
  const Change changes[] = {
      {"a new column", "ALTER TABLE t ADD COLUMN y DEFAULT 7"},
      {"a rolled-back transaction", "BEGIN; INSERT INTO t(x, s) VALUES (9, 'apricot'); DELETE FROM t WHERE x = 2; "
                                    "ROLLBACK"},
      {"another process's commit", nullptr},
      {"a pragma that changes LIKE", "PRAGMA case_sensitive_like = 1"},
      {"a pragma that changes the order of unordered rows", "PRAGMA reverse_unordered_selects = 1"},
      {"a new index", "CREATE INDEX tx ON t(x)"},
      {"a dropped and remade table", "DROP TABLE t; CREATE TABLE t(x INTEGER, s TEXT, z); "
                                     "INSERT INTO t VALUES (5, 'ant', 0)"},
  };
  for (const Change& change : changes) {
    if (change.sql) {
      ASSERT_EQ(batch(conn, change.sql), 0) << change.name;
    } else {
      // The columns are named because t has gained y by this point, and an insert of two bare
      // values would no longer fit.
      capi_test::commit_in_another_process(path, "INSERT INTO t(x, s) VALUES (40, 'Apple')");
    }
    all_agree(change.name);
  }
  // Agreement alone would also hold if both runs failed or found nothing. The remade table holds x
  // = 5, which passes x >= 2, so at least one row must be shown.
  EXPECT_NE(run_kept(kept[0], 2).find("|"), std::string::npos);  // rows are still read
  // Statements go first, then their connection, then the database, whose close must report
  // success.
  for (quorvandel_stmt* s : kept) quorvandel_stmt_free(s);
  quorvandel_conn_free(conn);
  EXPECT_EQ(quorvandel_close(db, nullptr), 0);
}

TEST(PreparedStatement, TextPastTheFirstStatementIsRefusedWithItsOffset) {
  quorvandel_db* db = nullptr;
  ASSERT_EQ(quorvandel_open(":memory:", 1, &db, nullptr), 0);
  quorvandel_conn* conn = nullptr;
  ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  ASSERT_EQ(batch(conn, "CREATE TABLE t(x)"), 0);
  struct Case {
    const char* sql;
    std::int32_t offset;  // -1: runs
  };
  // Offsets count from 0 to the first character that is neither space, comment nor semicolon after
  // the first statement. In the second text the semicolon is at 8 and the space at 9, so garbage
  // starts at 10; it is refused for its position, not for its syntax. The semicolons inside the
  // trigger body belong to one statement and do not end it.
  const Case cases[] = {
      {"INSERT INTO t VALUES (5); INSERT INTO t VALUES (6)", 26},
      {"SELECT 1; garbage garbage", 10},
      {"  SELECT 1 ;; x", 14},
      {"SELECT 1; -- a note\n /* and another */ ; SELECT 2", 41},
      {"SELECT 1", -1},
      {"SELECT 1;", -1},
      {"SELECT 1 ; ; -- a note\n /* and another */ ;\n", -1},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END;", -1},
  };
  for (const Case& c : cases) {
    // The second road only compiles, so accepted texts leave their effects on the first road
    // alone.
    for (int road = 0; road < 2; ++road) {  // a text run at once; a prepared one
      quorvandel_rows* rows = nullptr;
      quorvandel_stmt* stmt = nullptr;
      quorvandel_error* error = nullptr;
      const std::int32_t status = road == 0 ? quorvandel_execute(conn, c.sql, UINT64_MAX, &rows, &error)
                                            : quorvandel_prepare(conn, c.sql, &stmt, &error);
      if (c.offset < 0) {
        EXPECT_EQ(status, 0) << c.sql << (error ? quorvandel_error_message(error) : "");
      } else {
        ASSERT_EQ(status, QUORVANDEL_INVALID_STATE) << c.sql;
        EXPECT_STREQ(quorvandel_error_message(error), "more than one statement: use quorvandel_execute_batch")
            << c.sql;
        EXPECT_EQ(quorvandel_error_offset(error), c.offset) << c.sql;
      }
      // At least one of these handles is still null on either road, so the free functions are also
      // called with null here.
      quorvandel_rows_free(rows);
      quorvandel_stmt_free(stmt);
      quorvandel_error_free(error);
      // The first road really creates the trigger, and it must be gone before the second road
      // compiles the same text. IF EXISTS covers the second road, which creates nothing.
      if (std::string_view(c.sql).starts_with("CREATE TRIGGER")) { ASSERT_EQ(batch(conn, "DROP TRIGGER IF EXISTS tr"), 0); }
    }
  }
  // Nothing of a refused text ran; the batch runs every statement.
  quorvandel_rows* rows = nullptr;
  // The first case begins with a valid INSERT, so a count of 0 shows that neither road ran it
  // before refusing the text.
  ASSERT_EQ(quorvandel_execute(conn, "SELECT count(*) FROM t", 1, &rows, nullptr), 0);
  EXPECT_EQ(quorvandel_value_int(rows, 0, 0), 0);
  quorvandel_rows_free(rows);
  // The same text as the first case, now accepted, which brings the count to 2.
  ASSERT_EQ(batch(conn, "INSERT INTO t VALUES (5); INSERT INTO t VALUES (6)"), 0);
  ASSERT_EQ(quorvandel_execute(conn, "SELECT count(*) FROM t", 1, &rows, nullptr), 0);
  EXPECT_EQ(quorvandel_value_int(rows, 0, 0), 2);
  quorvandel_rows_free(rows);
  quorvandel_conn_free(conn);
  EXPECT_EQ(quorvandel_close(db, nullptr), 0);
}

}  // namespace
}  // namespace qv
