#pragma once
// What the C interface's tests share: a scratch directory, a batch run
// whose error record is freed, a commit made by another process and an
// opened database with its connection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "driver-capi/quorvandel.h"

namespace qv::capi_test {

// A fresh directory under /tmp, removed with everything in it at the end.
struct Dir {
  std::filesystem::path path;
  Dir() {
    char pattern[] = "/tmp/qv-capi-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// The status of quorvandel_execute_batch, its error freed.
inline std::int32_t batch(quorvandel_conn* conn, const char* sql) {
  quorvandel_error* error = nullptr;
  const std::int32_t status = quorvandel_execute_batch(conn, sql, &error);
  quorvandel_error_free(error);
  return status;
}

// Another process opens the file, runs the batch and exits; the test fails
// unless it committed.
inline void commit_in_another_process(const std::string& path, const char* sql) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    quorvandel_db* db = nullptr;
    quorvandel_conn* conn = nullptr;
    int code = quorvandel_open_with_timeout(path.c_str(), 1, 5000, &db, nullptr) == 0 &&
                       quorvandel_connect(db, &conn, nullptr) == 0 && batch(conn, sql) == 0
                   ? 0
                   : 1;
    quorvandel_conn_free(conn);
    if (quorvandel_close(db, nullptr) != 0) code = 1;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A database opened at the path (":memory:" for one in memory) with one
// connection, both closed at the end.
struct Session {
  quorvandel_db* db = nullptr;
  quorvandel_conn* conn = nullptr;
  explicit Session(const std::string& path, std::uint32_t busy_timeout_ms = 5000) {
    EXPECT_EQ(quorvandel_open_with_timeout(path.c_str(), 1, busy_timeout_ms, &db, nullptr), 0);
    EXPECT_EQ(quorvandel_connect(db, &conn, nullptr), 0);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    quorvandel_conn_free(conn);
    EXPECT_EQ(quorvandel_close(db, nullptr), 0);
  }
};

}  // namespace qv::capi_test
