// A prepared UPDATE or DELETE keeps its compiled form (its key query and its
// write) across runs. After a schema change, a rolled-back transaction,
// another process's commit and a pragma that changes what it answers, a run
// of the kept statement changes what a new compile of the same statement
// changes: the same RETURNING rows, the same count of changed rows and the
// same table afterwards. Each run happens inside a transaction rolled back
// after it, so both see the same rows.
#include <gtest/gtest.h>

#include <string>

#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/capi_test_support.h"

namespace qv {
namespace {

using capi_test::batch;
using capi_test::Dir;

// The rows' values as one line of text, with the count of changed rows.
std::string shown(quorvandel_rows* rows) {
  std::string out = "changed " + std::to_string(quorvandel_rows_affected(rows));
  for (std::uint64_t r = 0; r < quorvandel_rows_count(rows); ++r) {
    out += "|";
    for (std::uint64_t c = 0; c < quorvandel_rows_column_count(rows); ++c) {
      std::uint64_t length = 0;
      const void* bytes = quorvandel_value_bytes(rows, r, c, &length);
      out += std::to_string(quorvandel_value_type(rows, r, c)) + ":" +
             (bytes ? std::string(static_cast<const char*>(bytes), length) : std::string()) + ";";
    }
  }
  return out;
}

std::string error_text(quorvandel_error* error) {
  std::string message = quorvandel_error_message(error);
  quorvandel_error_free(error);
  return "error: " + message;
}

std::string table_rows(quorvandel_conn* conn) {
  quorvandel_rows* rows = nullptr;
  quorvandel_error* error = nullptr;
  if (quorvandel_execute(conn, "SELECT x, s FROM t ORDER BY x, s", UINT64_MAX, &rows, &error) != 0)
    return error_text(error);
  std::string out = shown(rows);
  quorvandel_rows_free(rows);
  return out;
}

// The statement run with ?1 bound inside a transaction that is then rolled
// back: what it answered, then the table as it left it.
std::string run_rolled_back(quorvandel_conn* conn, quorvandel_stmt* stmt, std::int64_t bound) {
  EXPECT_EQ(batch(conn, "BEGIN"), 0);
  EXPECT_EQ(quorvandel_bind_int(stmt, 1, bound), 0);
  quorvandel_rows* rows = nullptr;
  quorvandel_error* error = nullptr;
  std::string out;
  if (quorvandel_stmt_execute(stmt, UINT64_MAX, &rows, &error) != 0) {
    out = error_text(error);
  } else {
    out = shown(rows);
    quorvandel_rows_free(rows);
  }
  out += " / " + table_rows(conn);
  EXPECT_EQ(batch(conn, "ROLLBACK"), 0);
  return out;
}

// A new compile of the text: the comment makes text the plan cache has not seen.
std::string run_fresh(quorvandel_conn* conn, const std::string& sql, std::int64_t bound, int& compiles) {
  const std::string text = sql + " -- compile " + std::to_string(++compiles);
  quorvandel_stmt* stmt = nullptr;
  quorvandel_error* error = nullptr;
  if (quorvandel_prepare(conn, text.c_str(), &stmt, &error) != 0) return error_text(error);
  std::string out = run_rolled_back(conn, stmt, bound);
  quorvandel_stmt_free(stmt);
  return out;
}

TEST(KeptWrites, AKeptUpdateOrDeleteChangesWhatANewCompileChangesAfterEveryChange) {
  Dir dir;
  const std::string path = (dir.path / "t.qv").string();
  quorvandel_db* db = nullptr;
  ASSERT_EQ(quorvandel_open_with_timeout(path.c_str(), 1, 5000, &db, nullptr), 0);
  quorvandel_conn* conn = nullptr;
  ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  ASSERT_EQ(batch(conn, "CREATE TABLE t(x INTEGER, s TEXT); INSERT INTO t VALUES (1, 'apple'), (2, 'Banana'), "
                        "(3, 'avocado'), (4, 'Apricot'), (5, 'cherry')"),
            0);
  struct Kept {
    std::string sql;
    std::int64_t bound;
  };
  const Kept texts[] = {
      {"DELETE FROM t WHERE x = ?1", 3},
      {"DELETE FROM t WHERE x >= ?1 AND s LIKE 'a%' RETURNING x, s", 2},
      {"DELETE FROM t WHERE x IN (SELECT x FROM t WHERE x > ?1) RETURNING x", 3},
      {"DELETE FROM t WHERE rowid > ?1 RETURNING x", 2},
      {"UPDATE t SET s = s || '!' WHERE x >= ?1 AND s LIKE 'a%' RETURNING x, s", 2},
      {"UPDATE t SET x = x + 10 WHERE x = ?1 RETURNING x, s", 4},
  };
  quorvandel_stmt* kept[std::size(texts)] = {};
  for (std::size_t i = 0; i < std::size(texts); ++i)
    ASSERT_EQ(quorvandel_prepare(conn, texts[i].sql.c_str(), &kept[i], nullptr), 0) << texts[i].sql;
  int compiles = 0;
  const auto all_agree = [&](const char* after) {
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      const std::string fresh = run_fresh(conn, texts[i].sql, texts[i].bound, compiles);
      EXPECT_EQ(fresh, run_rolled_back(conn, kept[i], texts[i].bound)) << texts[i].sql << " after " << after;
      // Run twice: the second run reuses what the first one built.
      EXPECT_EQ(fresh, run_rolled_back(conn, kept[i], texts[i].bound)) << texts[i].sql << " again after " << after;
      EXPECT_EQ(fresh.find("error"), std::string::npos) << texts[i].sql << " after " << after << ": " << fresh;
    }
  };
  all_agree("nothing");
  struct Change {
    const char* name;
    const char* sql;  // null: another process commits
  };
  const Change changes[] = {
      {"a committed delete of the same table", "DELETE FROM t WHERE x = 1"},
      {"a rolled-back transaction", "BEGIN; INSERT INTO t(x, s) VALUES (9, 'apricot'); DELETE FROM t WHERE x = 2; "
                                    "ROLLBACK"},
      {"a rolled-back index", "BEGIN; CREATE INDEX tx ON t(x); DELETE FROM t WHERE x = 4; ROLLBACK"},
      {"another process's commit", nullptr},
      {"a pragma that changes LIKE", "PRAGMA case_sensitive_like = 1"},
      {"a new column", "ALTER TABLE t ADD COLUMN y DEFAULT 7"},
      {"a new index", "CREATE INDEX tx ON t(x)"},
      {"a partial index over the text", "CREATE INDEX ts ON t(s) WHERE x > 2"},
      {"a dropped and remade table", "DROP TABLE t; CREATE TABLE t(x INTEGER PRIMARY KEY, s TEXT, z); "
                                     "INSERT INTO t VALUES (2, 'ant', 0), (3, 'apple', 1), (6, 'bee', 2), (7, 'asp', 3)"},
  };
  for (const Change& change : changes) {
    if (change.sql) {
      ASSERT_EQ(batch(conn, change.sql), 0) << change.name;
    } else {
      capi_test::commit_in_another_process(path, "INSERT INTO t(x, s) VALUES (40, 'Apple'), (41, 'almond')");
    }
    all_agree(change.name);
  }
  for (quorvandel_stmt* s : kept) quorvandel_stmt_free(s);
  quorvandel_conn_free(conn);
  EXPECT_EQ(quorvandel_close(db, nullptr), 0);
}

}  // namespace
}  // namespace qv
