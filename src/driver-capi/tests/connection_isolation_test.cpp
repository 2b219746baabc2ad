// Connections of one database handle, each with its own transaction and
// counters: on a file each reads the committed rows and waits (BUSY) for
// another's write lock, as SQLite's connections do; on an in-memory
// database, which its connections share, another connection's open
// transaction refuses them until it ends. Threads with counted transactions
// lose no update and write no row twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver-capi/quorvandel.h"

namespace qv {
namespace {

struct Dir {
  std::filesystem::path path;
  Dir() {
    char pattern[] = "/tmp/qv-isolation-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// The status of the statement, its error freed.
std::int32_t run(quorvandel_conn* conn, const char* sql) {
  quorvandel_error* error = nullptr;
  const std::int32_t status = quorvandel_execute_batch(conn, sql, &error);
  quorvandel_error_free(error);
  return status;
}

// The single integer a query answers; -1 when it fails.
std::int64_t number(quorvandel_conn* conn, const char* sql, std::int32_t* status = nullptr) {
  quorvandel_rows* rows = nullptr;
  quorvandel_error* error = nullptr;
  const std::int32_t got = quorvandel_execute(conn, sql, 1, &rows, &error);
  if (status) *status = got;
  quorvandel_error_free(error);
  if (got != 0) return -1;
  const std::int64_t value = quorvandel_value_int(rows, 0, 0);
  quorvandel_rows_free(rows);
  return value;
}

struct Opened {
  quorvandel_db* db = nullptr;
  std::vector<quorvandel_conn*> conns;
  Opened(const std::string& path, std::size_t n) {
    // No busy wait: a call waiting under the callers' mutex would hold up the
    // connection it waits for.
    EXPECT_EQ(quorvandel_open_with_timeout(path.c_str(), 1, 0, &db, nullptr), 0);
    conns.resize(n);
    for (quorvandel_conn*& c : conns) EXPECT_EQ(quorvandel_connect(db, &c, nullptr), 0);
  }
  ~Opened() {
    for (quorvandel_conn* c : conns) quorvandel_conn_free(c);
    EXPECT_EQ(quorvandel_close(db, nullptr), 0);
  }
};

TEST(ConnectionIsolation, AFileConnectionReadsCommittedRowsAndKeepsItsTransaction) {
  Dir dir;
  Opened o((dir.path / "t.qv").string(), 2);
  quorvandel_conn* a = o.conns[0];
  quorvandel_conn* b = o.conns[1];
  ASSERT_EQ(run(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), 0);
  ASSERT_EQ(run(a, "BEGIN; INSERT INTO t VALUES (2)"), 0);
  EXPECT_EQ(quorvandel_in_transaction(a), 1);
  EXPECT_EQ(quorvandel_in_transaction(b), 0);
  EXPECT_EQ(number(b, "SELECT count(*) FROM t"), 1);  // the uncommitted row is not b's to see
  EXPECT_EQ(run(b, "INSERT INTO t VALUES (3)"), QUORVANDEL_BUSY);
  EXPECT_NE(run(b, "ROLLBACK"), 0);  // b has no transaction; a's stays
  EXPECT_EQ(quorvandel_in_transaction(a), 1);
  EXPECT_EQ(number(a, "SELECT count(*) FROM t"), 2);
  ASSERT_EQ(run(a, "COMMIT"), 0);
  EXPECT_EQ(number(b, "SELECT count(*) FROM t"), 2);
  ASSERT_EQ(run(b, "INSERT INTO t VALUES (3)"), 0);
  EXPECT_EQ(number(a, "SELECT sum(x) FROM t"), 6);
  EXPECT_EQ(quorvandel_last_insert_rowid(a), 2);
  EXPECT_EQ(quorvandel_last_insert_rowid(b), 3);
  EXPECT_EQ(quorvandel_total_changes(b), 1u);
}

TEST(ConnectionIsolation, AnInMemoryConnectionWaitsForAnotherTransaction) {
  Opened o(":memory:", 2);
  quorvandel_conn* a = o.conns[0];
  quorvandel_conn* b = o.conns[1];
  ASSERT_EQ(run(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), 0);
  ASSERT_EQ(run(a, "BEGIN; INSERT INTO t VALUES (2)"), 0);
  std::int32_t status = 0;
  EXPECT_EQ(number(b, "SELECT count(*) FROM t", &status), -1);
  EXPECT_EQ(status, QUORVANDEL_BUSY);
  EXPECT_EQ(run(b, "ROLLBACK"), QUORVANDEL_BUSY);
  EXPECT_EQ(run(b, "BEGIN"), QUORVANDEL_BUSY);
  EXPECT_EQ(quorvandel_in_transaction(a), 1);
  EXPECT_EQ(quorvandel_in_transaction(b), 0);
  ASSERT_EQ(run(a, "COMMIT"), 0);
  EXPECT_EQ(number(b, "SELECT count(*) FROM t"), 2);
  ASSERT_EQ(run(b, "INSERT INTO t VALUES (3)"), 0);
  EXPECT_EQ(quorvandel_last_insert_rowid(a), 2);
  EXPECT_EQ(quorvandel_last_insert_rowid(b), 3);
}

// Four threads, four connections of one handle, every call under one mutex
// (the caller serialises calls on a handle): each transaction reads the
// counter, raises it and logs the value it read. A refused transaction rolls
// back and runs again.
void counted_transactions(const std::string& path) {
  constexpr int kThreads = 4, kCommits = 60;
  Opened o(path, kThreads);
  ASSERT_EQ(run(o.conns[0], "CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES (0);"
                            "CREATE TABLE seen(n INTEGER)"), 0);
  std::mutex calls;
  const auto locked = [&](auto call) {
    std::lock_guard guard(calls);
    return call();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, conn = o.conns[t]] {
      for (int done = 0; done < kCommits;) {
        bool ok = locked([&] { return run(conn, "BEGIN") == 0; });
        std::int64_t n = -1;
        ok = ok && (n = locked([&] { return number(conn, "SELECT n FROM counter"); })) >= 0;
        const std::string write = "UPDATE counter SET n = " + std::to_string(n + 1) +
                                  "; INSERT INTO seen VALUES (" + std::to_string(n) + ")";
        ok = ok && locked([&] { return run(conn, write.c_str()) == 0; });
        ok = ok && locked([&] { return run(conn, "COMMIT") == 0; });
        if (ok) {
          ++done;
        } else {
          locked([&] { return quorvandel_in_transaction(conn) ? run(conn, "ROLLBACK") : 0; });
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  constexpr std::int64_t kAll = kThreads * kCommits;
  EXPECT_EQ(number(o.conns[0], "SELECT n FROM counter"), kAll);
  EXPECT_EQ(number(o.conns[1], "SELECT count(*) FROM seen"), kAll);
  EXPECT_EQ(number(o.conns[2], "SELECT count(DISTINCT n) FROM seen"), kAll);
  EXPECT_EQ(number(o.conns[3], "SELECT max(n) FROM seen"), kAll - 1);
}

TEST(ConnectionIsolation, CountedTransactionsOnThreadsLoseNoUpdateOnAFile) {
  Dir dir;
  counted_transactions((dir.path / "t.qv").string());
}

TEST(ConnectionIsolation, CountedTransactionsOnThreadsLoseNoUpdateInMemory) { counted_transactions(":memory:"); }

}  // namespace
}  // namespace qv
