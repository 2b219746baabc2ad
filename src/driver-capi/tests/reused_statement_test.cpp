// A statement run again and again fills the rows handle freed after its last
// run instead of making one, keeps its column texts while its columns stay,
// and binds again only the values that changed. None of it may show: a rows
// handle still held keeps its values whatever runs after it, a freed one
// reads as freed, a refilled one answers its own run only (its count, its
// columns, its JSON), and the bindings a run sees are those the handle holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/capi_test_support.h"

namespace qv {
namespace {

using capi_test::batch;
using capi_test::Dir;
using Open = capi_test::Session;

quorvandel_stmt* prepared(quorvandel_conn* conn, const char* sql) {
  quorvandel_stmt* stmt = nullptr;
  EXPECT_EQ(quorvandel_prepare(conn, sql, &stmt, nullptr), 0) << sql;
  return stmt;
}

quorvandel_rows* ran(quorvandel_stmt* stmt) {
  quorvandel_rows* rows = nullptr;
  quorvandel_error* error = nullptr;
  const std::int32_t status = quorvandel_stmt_execute(stmt, UINT64_MAX, &rows, &error);
  EXPECT_EQ(status, 0) << (error ? quorvandel_error_message(error) : "");
  quorvandel_error_free(error);
  return rows;
}

// Everything a rows handle answers, one text a cell: the names and types of
// its columns, its counts and tag, each value's type and bytes, its JSON.
std::vector<std::string> answers(quorvandel_rows* rows) {
  std::vector<std::string> out;
  const std::uint64_t width = quorvandel_rows_column_count(rows);
  for (std::uint64_t c = 0; c < width; ++c) {
    const char* type = quorvandel_rows_column_type(rows, c);
    out.push_back(std::string("column ") + quorvandel_rows_column_name(rows, c) + " '" + (type ? type : "?") + "'");
  }
  out.push_back("count " + std::to_string(quorvandel_rows_count(rows)) + " total " +
                std::to_string(quorvandel_rows_total(rows)) + " affected " +
                std::to_string(quorvandel_rows_affected(rows)) + " more " + std::to_string(quorvandel_rows_more(rows)));
  const char* tag = quorvandel_rows_tag(rows);
  out.push_back(std::string("tag ") + (tag ? tag : "(none)"));
  for (std::uint64_t r = 0; r < quorvandel_rows_count(rows); ++r)
    for (std::uint64_t c = 0; c < width; ++c) {
      std::uint64_t length = 0;
      const void* bytes = quorvandel_value_bytes(rows, r, c, &length);
      out.push_back(std::to_string(quorvandel_value_type(rows, r, c)) + ":" +
                    std::to_string(quorvandel_value_int(rows, r, c)) + ":" +
                    (bytes ? std::string(static_cast<const char*>(bytes), length) : std::string("(none)")));
    }
  std::uint64_t length = 0;
  const char* json = quorvandel_rows_json(rows, &length);
  std::string text = json ? std::string(json, length) : std::string("(no json)");
  // The time a run took differs from run to run.
  if (const std::size_t at = text.find("\"elapsed_us\":"); at != std::string::npos)
    text.erase(at, text.find_first_of(",}", at) - at);
  out.push_back(text);
  return out;
}

// What a new prepare of the text answers with ?1 bound to `bound`.
std::vector<std::string> fresh_answers(quorvandel_conn* conn, const char* sql, std::int64_t bound) {
  quorvandel_stmt* stmt = prepared(conn, sql);
  EXPECT_EQ(quorvandel_bind_int(stmt, 1, bound), 0);
  quorvandel_rows* rows = ran(stmt);
  std::vector<std::string> out = answers(rows);
  quorvandel_rows_free(rows);
  quorvandel_stmt_free(stmt);
  return out;
}

std::vector<std::string> kept_answers(quorvandel_stmt* stmt, std::int64_t bound) {
  EXPECT_EQ(quorvandel_bind_int(stmt, 1, bound), 0);
  quorvandel_rows* rows = ran(stmt);
  std::vector<std::string> out = answers(rows);
  quorvandel_rows_free(rows);
  return out;
}

TEST(ReusedStatement, AHeldRowsHandleKeepsItsValuesWhateverRunsAfterIt) {
  Open open(":memory:");
  const std::string long_text(100, 'x');
  ASSERT_EQ(batch(open.conn, ("CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT, b BLOB); INSERT INTO t VALUES "
                              "(1, 'one', x'0001'), (2, '" + long_text + "', x'" + std::string(64, 'a') + "'), "
                              "(3, '', x'')").c_str()),
            0);
  quorvandel_stmt* stmt = prepared(open.conn, "SELECT s, b FROM t WHERE id >= ?1 ORDER BY id");
  ASSERT_EQ(quorvandel_bind_int(stmt, 1, 1), 0);
  quorvandel_rows* first = ran(stmt);
  const std::vector<std::string> before = answers(first);
  std::uint64_t length = 0;
  const void* text = quorvandel_value_bytes(first, 1, 0, &length);
  ASSERT_EQ(length, long_text.size());
  const void* blob = quorvandel_value_bytes(first, 0, 1, &length);
  ASSERT_EQ(length, 2u);
  // More runs: some freed at once (their blocks go round again), one held.
  for (std::int64_t bound : {3, 2, 1, 4}) {
    ASSERT_EQ(quorvandel_bind_int(stmt, 1, bound), 0);
    quorvandel_rows_free(ran(stmt));
  }
  ASSERT_EQ(quorvandel_bind_int(stmt, 1, 2), 0);
  quorvandel_rows* second = ran(stmt);
  ASSERT_EQ(batch(open.conn, "UPDATE t SET s = 'changed', b = x'ff'; DELETE FROM t WHERE id = 1"), 0);
  quorvandel_rows_free(ran(stmt));
  EXPECT_EQ(answers(first), before);
  EXPECT_EQ(quorvandel_value_bytes(first, 1, 0, &length), text);
  EXPECT_EQ(std::string(static_cast<const char*>(text), long_text.size()), long_text);
  EXPECT_EQ(quorvandel_value_bytes(first, 0, 1, &length), blob);
  EXPECT_EQ(std::string(static_cast<const char*>(blob), 2), std::string("\0\1", 2));
  EXPECT_EQ(quorvandel_rows_count(second), 2u);
  const void* second_text = quorvandel_value_bytes(second, 0, 0, &length);
  EXPECT_EQ(std::string(static_cast<const char*>(second_text), length), long_text);
  // A rows handle outlives its statement.
  quorvandel_stmt_free(stmt);
  EXPECT_EQ(answers(first), before);
  quorvandel_rows_free(first);
  quorvandel_rows_free(second);
}

TEST(ReusedStatement, AFreedRowsHandleReadsAsFreedAndARefilledOneAnswersItsOwnRun) {
  Open open(":memory:");
  ASSERT_EQ(batch(open.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1, 'a'), "
                             "(2, 'bb'), (3, 'ccc')"),
            0);
  const char* sql = "SELECT id, s FROM t WHERE id >= ?1 ORDER BY id";
  quorvandel_stmt* stmt = prepared(open.conn, sql);
  // Three rows, then one, none, three again: each run's handle answers as a new statement's does.
  for (std::int64_t bound : {1, 3, 9, 1, 2}) {
    ASSERT_EQ(quorvandel_bind_int(stmt, 1, bound), 0);
    quorvandel_rows* rows = ran(stmt);
    std::uint64_t json_length = 0;
    ASSERT_NE(quorvandel_rows_json(rows, &json_length), nullptr);  // made, and kept in the handle
    EXPECT_EQ(answers(rows), fresh_answers(open.conn, sql, bound)) << "bound " << bound;
    quorvandel_rows_free(rows);
    // Its block waits for the next run; the handle itself is gone.
    EXPECT_EQ(quorvandel_rows_count(rows), 0u);
    EXPECT_EQ(quorvandel_rows_column_count(rows), 0u);
    EXPECT_EQ(quorvandel_rows_column_name(rows, 0), nullptr);
    EXPECT_EQ(quorvandel_rows_tag(rows), nullptr);
    EXPECT_EQ(quorvandel_rows_json(rows, &json_length), nullptr);
    std::uint64_t length = 7;
    EXPECT_EQ(quorvandel_value_bytes(rows, 0, 1, &length), nullptr);
    EXPECT_EQ(length, 0u);
    quorvandel_rows_free(rows);  // a second free does nothing
  }
  // A run that fails hands out no rows; the next one answers.
  quorvandel_stmt* failing = prepared(open.conn, "SELECT abs(?1)");
  ASSERT_EQ(quorvandel_bind_int(failing, 1, INT64_MIN), 0);
  quorvandel_rows* none = nullptr;
  quorvandel_error* error = nullptr;
  EXPECT_NE(quorvandel_stmt_execute(failing, UINT64_MAX, &none, &error), 0);
  EXPECT_EQ(none, nullptr);
  quorvandel_error_free(error);
  EXPECT_EQ(kept_answers(failing, -5), fresh_answers(open.conn, "SELECT abs(?1)", -5));
  quorvandel_stmt_free(failing);
  quorvandel_stmt_free(stmt);
}

TEST(ReusedStatement, ColumnTextsFollowRenamesAndNewColumnsHereAndInAnotherProcess) {
  Dir dir;
  const std::string path = (dir.path / "t.qv").string();
  Open open(path);
  ASSERT_EQ(batch(open.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1, 'a')"), 0);
  // None names the column renamed: each keeps running.
  const char* const texts[] = {"SELECT * FROM t WHERE id = ?1", "SELECT t.*, id AS named FROM t WHERE id = ?1",
                               "SELECT *, length(id) FROM t WHERE id >= ?1 ORDER BY id"};
  std::vector<quorvandel_stmt*> kept;
  for (const char* sql : texts) kept.push_back(prepared(open.conn, sql));
  // The kept statement runs first after the change: a change made by
  // another process is caught up with inside that run, which binds the
  // statement again there.
  const auto agree = [&](std::size_t i, const std::string& after) {
    const std::vector<std::string> first = kept_answers(kept[i], 1);
    const std::vector<std::string> again = kept_answers(kept[i], 1);  // fills the block the first run freed
    const std::vector<std::string> fresh = fresh_answers(open.conn, texts[i], 1);
    EXPECT_EQ(first, fresh) << texts[i] << " after " << after;
    EXPECT_EQ(again, fresh) << texts[i] << " after " << after;
  };
  int renames = 0;
  std::string column = "s";
  const auto rename = [&] {
    const std::string to = "c" + std::to_string(++renames);
    const std::string sql = "ALTER TABLE t RENAME COLUMN " + column + " TO " + to;
    column = to;
    return sql;
  };
  for (std::size_t i = 0; i < kept.size(); ++i) {
    agree(i, "nothing");
    ASSERT_EQ(batch(open.conn, rename().c_str()), 0);
    agree(i, "a rename");
    ASSERT_EQ(batch(open.conn, ("ALTER TABLE t ADD COLUMN here" + std::to_string(i) + " DEFAULT 'new'").c_str()), 0);
    agree(i, "a new column");
    capi_test::commit_in_another_process(path, rename().c_str());
    agree(i, "a rename in another process");
    capi_test::commit_in_another_process(
        path, ("ALTER TABLE t ADD COLUMN there" + std::to_string(i) + " INTEGER DEFAULT 5").c_str());
    agree(i, "a new column in another process");
  }
  for (quorvandel_stmt* stmt : kept) quorvandel_stmt_free(stmt);
}

TEST(ReusedStatement, ARunSeesTheBindingsTheHandleHolds) {
  Open open(":memory:");
  ASSERT_EQ(batch(open.conn, "CREATE TABLE t(a, b)"), 0);
  quorvandel_stmt* stmt = prepared(open.conn, "SELECT ?1, ?2, typeof(?2)");
  const auto row = [&] {
    quorvandel_rows* rows = ran(stmt);
    std::vector<std::string> out = answers(rows);
    quorvandel_rows_free(rows);
    return std::vector<std::string>(out.begin() + 5, out.end() - 1);  // the three values
  };
  using Cells = std::vector<std::string>;
  ASSERT_EQ(quorvandel_bind_text(stmt, 1, "same", 4), 0);
  ASSERT_EQ(quorvandel_bind_int(stmt, 2, 7), 0);
  EXPECT_EQ(row(), (Cells{"3:0:same", "1:7:(none)", "3:0:integer"}));
  EXPECT_EQ(row(), (Cells{"3:0:same", "1:7:(none)", "3:0:integer"}));  // nothing changed between runs
  ASSERT_EQ(quorvandel_bind_text(stmt, 1, "diff", 4), 0);                 // same length, other bytes
  ASSERT_EQ(quorvandel_bind_real(stmt, 2, 7.0), 0);                       // equal number, other type
  EXPECT_EQ(row(), (Cells{"3:0:diff", "2:7:(none)", "3:0:real"}));
  ASSERT_EQ(quorvandel_bind_blob(stmt, 1, "diff", 4), 0);                 // same bytes as a blob
  EXPECT_EQ(row(), (Cells{"4:0:diff", "2:7:(none)", "3:0:real"}));
  ASSERT_EQ(quorvandel_bind_json(stmt, "[\"one\"]", 7, nullptr), 0);      // fewer values: ?2 is unset
  EXPECT_EQ(row(), (Cells{"3:0:one", "0:0:(none)", "3:0:null"}));
  ASSERT_EQ(quorvandel_bind_int(stmt, 2, 3), 0);
  quorvandel_clear_bindings(stmt);
  EXPECT_EQ(row(), (Cells{"0:0:(none)", "0:0:(none)", "3:0:null"}));
  // Rows of parameters run in between bind the engine's statement to their
  // values; the handle's own bindings come back for the next run.
  quorvandel_stmt* insert = prepared(open.conn, "INSERT INTO t VALUES (?1, ?2)");
  ASSERT_EQ(quorvandel_bind_int(insert, 1, 100), 0);
  ASSERT_EQ(quorvandel_bind_text(insert, 2, "held", 4), 0);
  std::uint64_t affected = 0;
  const std::string json = "[[1, \"x\"], [2, \"y\"]]";
  ASSERT_EQ(quorvandel_stmt_execute_many(insert, json.data(), json.size(), &affected, nullptr), 0);
  EXPECT_EQ(affected, 2u);
  quorvandel_rows_free(ran(insert));
  quorvandel_rows* all = nullptr;
  ASSERT_EQ(quorvandel_execute(open.conn, "SELECT group_concat(a || b, ',') FROM t", 1, &all, nullptr), 0);
  std::uint64_t length = 0;
  const void* text = quorvandel_value_bytes(all, 0, 0, &length);
  EXPECT_EQ(std::string(static_cast<const char*>(text), length), "1x,2y,100held");
  quorvandel_rows_free(all);
  quorvandel_stmt_free(insert);
  quorvandel_stmt_free(stmt);
}

TEST(ReusedStatement, StatementsOfOneTextKeepTheirOwnValues) {
  Open open(":memory:");
  ASSERT_EQ(batch(open.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT, k INTEGER); CREATE INDEX tk ON t(k); "
                             "INSERT INTO t SELECT value, 's' || value, value * 3 FROM generate_series(1, 50)"),
            0);
  // Statements of one text share its compiled form and the operator chain kept in it.
  for (const char* sql : {"SELECT s FROM t WHERE id = ?1", "SELECT s FROM t WHERE k = ?1 * 3",
                          "SELECT count(*) FROM t WHERE k >= ?1 AND k < ?1 + 9"}) {
    quorvandel_stmt* a = prepared(open.conn, sql);
    quorvandel_stmt* b = prepared(open.conn, sql);
    ASSERT_EQ(quorvandel_bind_int(a, 1, 5), 0);
    ASSERT_EQ(quorvandel_bind_int(b, 1, 7), 0);
    const std::vector<std::string> for_a = fresh_answers(open.conn, sql, 5);
    const std::vector<std::string> for_b = fresh_answers(open.conn, sql, 7);
    for (int round = 0; round < 3; ++round) {
      quorvandel_rows* from_a = ran(a);
      quorvandel_rows* from_b = ran(b);
      EXPECT_EQ(answers(from_a), for_a) << sql << " round " << round;
      EXPECT_EQ(answers(from_b), for_b) << sql << " round " << round;
      quorvandel_rows_free(from_b);
      quorvandel_rows_free(from_a);
    }
    quorvandel_stmt_free(a);
    quorvandel_stmt_free(b);
  }
}

}  // namespace
}  // namespace qv
