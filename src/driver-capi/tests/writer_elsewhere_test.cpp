// While another process holds the file for writing: a checkpoint that cannot
// run says so (quorvandel_checkpoint answers BUSY, PRAGMA wal_checkpoint's
// busy column is 1, whether or not this connection has anything to fold;
// once the writer is done both fold), and a pragma that
// sets a connection's own setting runs, without a busy timeout, even beside
// a writer that holds the file exclusively.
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

std::int32_t checkpoint(quorvandel_db* db) {
  quorvandel_error* error = nullptr;
  const std::int32_t status = quorvandel_checkpoint(db, &error);
  quorvandel_error_free(error);
  return status;
}

// Another process that holds a write transaction on the file (under
// locking_mode exclusive when asked) until `finish` is called, then commits.
class WriterElsewhere {
 public:
  WriterElsewhere(const std::string& path, bool exclusive) {
    EXPECT_EQ(::pipe(to_child_), 0);
    EXPECT_EQ(::pipe(to_parent_), 0);
    child_ = ::fork();
    if (child_ == 0) {
      quorvandel_db* other = nullptr;
      quorvandel_conn* writer = nullptr;
      char go = 0;
      int code = quorvandel_open_with_timeout(path.c_str(), 1, 5000, &other, nullptr) == 0 &&
                         quorvandel_connect(other, &writer, nullptr) == 0 &&
                         (!exclusive || batch(writer, "PRAGMA locking_mode = EXCLUSIVE") == 0) &&
                         batch(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)") == 0
                     ? 0
                     : 1;
      const char ready = code == 0 ? 'w' : 'f';
      if (::write(to_parent_[1], &ready, 1) != 1 || ::read(to_child_[0], &go, 1) != 1) code = 1;
      if (code == 0 && batch(writer, "COMMIT") != 0) code = 1;
      quorvandel_conn_free(writer);
      if (quorvandel_close(other, nullptr) != 0) code = 1;
      ::_exit(code);
    }
    char ready = 0;
    EXPECT_EQ(::read(to_parent_[0], &ready, 1), 1);
    EXPECT_EQ(ready, 'w');
  }
  // Commits and waits for the writer's exit; true when all of it went well.
  bool finish() {
    const char go = 'c';
    if (::write(to_child_[1], &go, 1) != 1) return false;
    int status = 0;
    return ::waitpid(child_, &status, 0) == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~WriterElsewhere() {
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]}) ::close(fd);
  }

 private:
  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  pid_t child_ = -1;
};

struct Opened : capi_test::Session {
  explicit Opened(const std::string& path) : Session(path, 0) {
    EXPECT_EQ(batch(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), 0);
  }
};

TEST(WriterElsewhere, ACheckpointThatCannotRunSaysBusy) {
  Dir dir;
  const std::string path = (dir.path / "t.qv").string();
  Opened o(path);
  {
    // This connection's own commits wait to be folded.
    WriterElsewhere writer(path, false);
    EXPECT_EQ(pragma_busy(o.conn), 1);
    EXPECT_EQ(checkpoint(o.db), QUORVANDEL_BUSY);
    ASSERT_TRUE(writer.finish());
  }
  EXPECT_EQ(checkpoint(o.db), 0);
  EXPECT_EQ(pragma_busy(o.conn), 0);
  // Nothing of this connection's to fold: still busy beside the writer.
  WriterElsewhere writer(path, false);
  EXPECT_EQ(pragma_busy(o.conn), 1);
  EXPECT_EQ(checkpoint(o.db), QUORVANDEL_BUSY);
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(pragma_busy(o.conn), 0);
  quorvandel_rows* rows = nullptr;
  ASSERT_EQ(quorvandel_execute(o.conn, "SELECT count(*) FROM t", 1, &rows, nullptr), 0);
  EXPECT_EQ(quorvandel_value_int(rows, 0, 0), 3);
  quorvandel_rows_free(rows);
}

TEST(WriterElsewhere, APragmaThatTouchesNoFileTakesNoLock) {
  Dir dir;
  const std::string path = (dir.path / "t.qv").string();
  Opened o(path);
  WriterElsewhere writer(path, true);
  for (const char* sql : {"PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 0", "PRAGMA cache_size = -2000",
                          "PRAGMA case_sensitive_like = 1", "PRAGMA foreign_keys = ON"})
    EXPECT_EQ(batch(o.conn, sql), 0) << sql;
  EXPECT_EQ(batch(o.conn, "SELECT count(*) FROM t"), QUORVANDEL_BUSY);  // reading the file waits for the writer
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(batch(o.conn, "SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace qv
