// A checkpoint that cannot run because another process holds the file for
// writing says so: quorvandel_checkpoint answers BUSY; once the writer is
// done it folds, and PRAGMA wal_checkpoint's busy column is 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "driver-capi/quorvandel.h"
#include "driver-capi/tests/capi_test_support.h"

namespace qv {
namespace {

using capi_test::batch;
using capi_test::Dir;

// PRAGMA wal_checkpoint's busy column; -1 when the pragma fails.
std::int64_t pragma_busy(quorvandel_conn* conn) {
  quorvandel_rows* rows = nullptr;
  if (quorvandel_execute(conn, "PRAGMA wal_checkpoint", 1, &rows, nullptr) != 0) return -1;
  const std::int64_t busy = quorvandel_value_int(rows, 0, 0);
  quorvandel_rows_free(rows);
  return busy;
}

// Passes the status back and frees the error record, so a refused checkpoint, which the test
// provokes on purpose, can be compared as a plain number.
std::int32_t checkpoint(quorvandel_db* db) {
  quorvandel_error* error = nullptr;
  const std::int32_t status = quorvandel_checkpoint(db, &error);
  quorvandel_error_free(error);
  return status;
}

TEST(CheckpointBusy, ACheckpointUnderAnotherProcesssWriterSaysBusy) {
  Dir dir;
  const std::string path = (dir.path / "t.qv").string();
  quorvandel_db* db = nullptr;
  // The busy timeout is 0 here, so the checkpoint under the child's writer is answered without a
  // wait; the writer commits only after that answer, so waiting for it could not help.
  ASSERT_EQ(quorvandel_open_with_timeout(path.c_str(), 1, 0, &db, nullptr), 0);
  quorvandel_conn* conn = nullptr;
  ASSERT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  ASSERT_EQ(batch(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), 0);
  // One pipe for each direction: the child reports that its transaction is open, then the parent
  // tells it to commit. Single bytes order the two processes without sleeps.
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds a write transaction until told to commit.
    quorvandel_db* other = nullptr;
    // The child opens its own handle and leaves the inherited db and conn alone, so the lock
    // belongs to a separate process.
    quorvandel_conn* writer = nullptr;
    char go = 0;
    int code = quorvandel_open_with_timeout(path.c_str(), 1, 5000, &other, nullptr) == 0 &&
                       quorvandel_connect(other, &writer, nullptr) == 0 &&
                       batch(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)") == 0
                   ? 0
                   : 1;
    const char ready = code == 0 ? 'w' : 'f';
    // The read blocks until the parent's byte arrives, which keeps the write transaction open
    // throughout the parent's first checkpoint.
    if (::write(to_parent[1], &ready, 1) != 1 || ::read(to_child[0], &go, 1) != 1) code = 1;
    if (code == 0 && batch(writer, "COMMIT") != 0) code = 1;
    quorvandel_conn_free(writer);
    if (quorvandel_close(other, nullptr) != 0) code = 1;
    ::_exit(code);
  }
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'w');
  EXPECT_EQ(checkpoint(db), QUORVANDEL_BUSY);
  const char go = 'c';
  ASSERT_EQ(::write(to_child[1], &go, 1), 1);
  int status = 0;
  // Once the child is reaped with status 0, its commit and close are done, so the next checkpoint
  // meets no writer.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(checkpoint(db), 0);
  EXPECT_EQ(pragma_busy(conn), 0);
  quorvandel_rows* rows = nullptr;
  ASSERT_EQ(quorvandel_execute(conn, "SELECT count(*) FROM t", 1, &rows, nullptr), 0);
  // One row from the parent's batch and one from the child's commit make 2.
  EXPECT_EQ(quorvandel_value_int(rows, 0, 0), 2);
  quorvandel_rows_free(rows);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  quorvandel_conn_free(conn);
  EXPECT_EQ(quorvandel_close(db, nullptr), 0);
}

}  // namespace
}  // namespace qv
