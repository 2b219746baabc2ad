// quorvandel_stmt_execute_many beside SQLite running the same rows through
// one prepared statement in a loop, in autocommit and inside a transaction:
// many rows of every JSON value kind, then rows whose third breaks a UNIQUE
// index. The affected counts, the error's status and text, last_insert_rowid,
// total_changes and the table afterwards are compared.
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

using capi_test::cell_at;

// One batch of rows, as JSON for the C interface and as cells for SQLite.
struct Batch {
  // Both members must describe the same rows in the same order, or the two sides would run
  // different inserts.
  std::string json;
  std::vector<oracle::Row> cells;
};

// Cycles through four row shapes by k % 4, so k = 5 gives [null,"w5",{"blob":"00ff"}]. The word in
// the second place differs for each k, which keeps the unique index on b satisfied.
Batch many_kinds(int count) {
  Batch batch{"[", {}};
  for (int k = 0; k < count; ++k) {
    const std::string word = "w" + std::to_string(k);
    if (k) batch.json += ",";
    switch (k % 4) {
      // 0.5 here and -1.25 below are exact in binary, so reading them from JSON cannot round them
      // away from the cell's value.
      case 0:
        batch.json += "[" + std::to_string(k) + ",\"" + word + "\",0.5]";
        batch.cells.push_back({oracle::Cell::of_integer(k), oracle::Cell::of_text(word), oracle::Cell::of_real(0.5)});
        break;
      case 1:
        // The object with a blob key holds hex digits, here two bytes. The cell's string needs its
        // length of 2 because its first byte is NUL.
        batch.json += "[null,\"" + word + "\",{\"blob\":\"00ff\"}]";
        batch.cells.push_back(
            {oracle::Cell::null(), oracle::Cell::of_text(word), oracle::Cell::of_blob(std::string("\x00\xff", 2))});
        break;
      case 2:
        // A number in quotes must arrive as text. Column a has no declared type, so nothing
        // converts it, and typeof(a) in kTable would show a difference.
        batch.json += "[\"" + std::to_string(k) + "\",\"" + word + "\",null]";
        batch.cells.push_back({oracle::Cell::of_text(std::to_string(k)), oracle::Cell::of_text(word), oracle::Cell::null()});
        break;
      default:
        batch.json += "[-1.25,\"" + word + "\",\"" + std::string(5000, 'x') + "\"]";
        batch.cells.push_back(
            {oracle::Cell::of_real(-1.25), oracle::Cell::of_text(word), oracle::Cell::of_text(std::string(5000, 'x'))});
    }
  }
  batch.json += "]";
  return batch;
}

// Relies on many_kinds having run first, since its row for k = 0 put "w0" into b. Rows one and two
// go in, the third breaks the index, and the fourth must not be tried.
Batch third_conflicts() {
  return {R"([[1,"new1",1],[2,"new2",2],[3,"w0",3],[4,"new4",4]])",
          {{oracle::Cell::of_integer(1), oracle::Cell::of_text("new1"), oracle::Cell::of_integer(1)},
           {oracle::Cell::of_integer(2), oracle::Cell::of_text("new2"), oracle::Cell::of_integer(2)},
           {oracle::Cell::of_integer(3), oracle::Cell::of_text("w0"), oracle::Cell::of_integer(3)},
           {oracle::Cell::of_integer(4), oracle::Cell::of_text("new4"), oracle::Cell::of_integer(4)}}};
}

constexpr const char* kSchema = "CREATE TABLE t(a, b, c); CREATE UNIQUE INDEX tb ON t(b)";
constexpr const char* kInsert = "INSERT INTO t VALUES (?1, ?2, ?3)";
constexpr const char* kTable = "SELECT rowid, a, b, c, typeof(a) FROM t ORDER BY rowid";

// The rows changed and the failure of SQLite's loop over the rows.
std::pair<std::uint64_t, oracle::Status> sqlite_loop(oracle::Database& lite, const Batch& batch) {
  oracle::Statement insert = lite.prepare(kInsert);
  std::uint64_t changed = 0;
  for (const oracle::Row& row : batch.cells) {
    // SQLite takes new bindings only on a reset statement, so each row starts with one; before the
    // first row it changes nothing.
    insert.reset();
    insert.bind_all(row);
    (void)insert.next();
    // Stops at the first failure and keeps the count so far. For third_conflicts that is 1 + 1 =
    // 2, with the failing row adding nothing.
    if (!insert.ok()) return {changed, insert.status()};
    changed += static_cast<std::uint64_t>(lite.changes());
  }
  // The default status must answer ok(), since the test takes that to mean the loop succeeded.
  return {changed, {}};
}

TEST(StmtExecuteManyDifferential, AffectedErrorsAndTableMatchSQLitesLoop) {
  // This order is required: the second batch conflicts with a row of the first.
  const Batch batches[] = {many_kinds(2000), third_conflicts()};
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "autocommit");
    oracle::Database lite;
    ASSERT_TRUE(lite.execute(kSchema).ok());
    quorvandel_db* db = nullptr;
    quorvandel_conn* conn = nullptr;
    ASSERT_EQ(quorvandel_open(":memory:", QUORVANDEL_OPEN_CREATE, &db, nullptr), 0);
    ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
    ASSERT_EQ(quorvandel_execute_batch(conn, kSchema, nullptr), 0);
    if (in_transaction) {
      ASSERT_TRUE(lite.execute("BEGIN").ok());
      ASSERT_EQ(quorvandel_execute_batch(conn, "BEGIN", nullptr), 0);
    }
    // One handle serves both batches, so the second starts from whatever the first left in it.
    quorvandel_stmt* insert = nullptr;
    ASSERT_EQ(quorvandel_prepare(conn, kInsert, &insert, nullptr), 0);
    for (const Batch& batch : batches) {
      const auto [changed, failure] = sqlite_loop(lite, batch);
      // Starts at a number neither batch gives (they give 2000 and 2), so a call that leaves it
      // unwritten shows up. The count is compared after a failure as well.
      std::uint64_t affected = 99;
      quorvandel_error* error = nullptr;
      const std::int32_t status =
          quorvandel_stmt_execute_many(insert, batch.json.data(), batch.json.size(), &affected, &error);
      EXPECT_EQ(affected, changed);
      if (failure.ok()) {
        EXPECT_EQ(status, 0) << quorvandel_error_message(error);
      } else {
        const DbError lite_error = DbError::with_text(failure.extended_code, failure.message);
        EXPECT_EQ(status, static_cast<std::int32_t>(driver::error::status_of(lite_error)));
        // The message must equal SQLite's word for word, not just map to the same status.
        EXPECT_EQ(std::string(error ? quorvandel_error_message(error) : ""), failure.message);
      }
      quorvandel_error_free(error);
      // After the failing batch this is the rowid of its second row, 2002, because a rejected
      // insert does not move it.
      EXPECT_EQ(quorvandel_last_insert_rowid(conn), lite.query("SELECT last_insert_rowid()").rows.at(0).at(0).integer);
      EXPECT_EQ(quorvandel_total_changes(conn), static_cast<std::uint64_t>(lite.total_changes()));
    }
    quorvandel_stmt_free(insert);
    if (in_transaction) {
      // COMMIT must still succeed after the conflict: the failed row undoes only itself and leaves
      // the transaction open with the two rows before it.
      ASSERT_TRUE(lite.execute("COMMIT").ok());
      ASSERT_EQ(quorvandel_execute_batch(conn, "COMMIT", nullptr), 0);
    }
    // The final table is the proof of what stayed: 2002 rows in either mode, with rowids, values
    // and the type of a compared.
    const oracle::QueryResult expected = lite.query(kTable);
    quorvandel_rows* rows = nullptr;
    ASSERT_EQ(quorvandel_execute(conn, kTable, UINT64_MAX, &rows, nullptr), 0);
    // Asserted first, so the loops below index only rows that both results have.
    ASSERT_EQ(quorvandel_rows_count(rows), expected.rows.size());
    for (std::size_t r = 0; r < expected.rows.size(); ++r)
      for (std::size_t c = 0; c < expected.rows[r].size(); ++c)
        EXPECT_EQ(cell_at(rows, r, c), expected.rows[r][c]) << r << "," << c;
    quorvandel_rows_free(rows);
    quorvandel_conn_free(conn);
    EXPECT_EQ(quorvandel_close(db, nullptr), 0);
  }
}

}  // namespace
}  // namespace qv
