// Writers beside readers: a writer that takes in another writer's commits
// waits for no reader (one inside a transaction keeps its snapshot meanwhile),
// and writer processes of each commit style (autocommit, deferred BEGIN,
// BEGIN IMMEDIATE) beside reader processes are all served, while every read
// sees whole commits only. `--reader-seconds=N` runs the shared round longer.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "engine/connect.h"
#include "engine/tests/crash_fixture.h"
#include "vfs/testing/test_support.h"

namespace qv::engine {
namespace {

// Small folds, so that the shared round folds many times beside the readers.
OpenOptions small() {
  OpenOptions o;
  o.frames = 256;
  o.fold_after_bytes = 64 << 10;
  return o;
}

std::int64_t number(connect::Connection& c, const std::string& sql) {
  auto out = c.query(sql);
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  if (!out || out->rows.empty()) return -1;
  return out->rows.at(0).at(0).view().as_integer();
}

template <typename Cell>
std::string text_of(const Cell& value) {
  const ByteSpan bytes = value.view().bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void run(connect::Connection& c, const std::string& sql) {
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().to_string();
}

// Every commit writes a row of t and, through the trigger, its twin in u:
// a read that sees one count without the other saw part of a commit.
constexpr const char* kSchema =
    "CREATE TABLE t(w INTEGER, n INTEGER, PRIMARY KEY(w, n));"
    "CREATE TABLE u(w INTEGER, n INTEGER, pad TEXT);"
    "CREATE TRIGGER twin AFTER INSERT ON t BEGIN INSERT INTO u VALUES(new.w, new.n, zeroblob(300)); END";

TEST(WritersBesideReaders, AWriterTakingInAnothersCommitsWaitsForNoReader) {
  vfs_test::TempDir dir;
  const std::string path = dir.str() + "/beside.tvb";
  auto open = [&] {
    auto db = connect::Database::open(path, small());
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(*db);
  };
  connect::Database a = open(), b = open(), reader = open();
  connect::Connection ca = a.connect(), cb = b.connect(), cr = reader.connect();
  run(ca, kSchema);
  run(ca, "INSERT INTO t VALUES(0, 1)");
  // No wait at all: a writer that needed every reader gone would be refused.
  for (connect::Connection* c : {&ca, &cb, &cr}) run(*c, "PRAGMA busy_timeout = 0");
  run(cr, "BEGIN");
  EXPECT_EQ(number(cr, "SELECT count(*) FROM t"), 1);
  for (int i = 2; i <= 40; ++i) {
    connect::Connection& writer = i % 2 ? ca : cb;
    run(writer, "INSERT INTO t VALUES(" + std::to_string(i % 2) + ", " + std::to_string(i) + ")");
    // The reader's transaction keeps the snapshot it began with.
    ASSERT_EQ(number(cr, "SELECT count(*) FROM u"), 1) << "after commit " << i;
  }
  EXPECT_GT(b.state().processes().catch_ups, 0u);
  run(cr, "COMMIT");
  EXPECT_EQ(number(cr, "SELECT count(*) FROM t"), 40);
  EXPECT_EQ(number(cr, "SELECT count(*) FROM u"), 40);
  // With the reader gone the writers fold what they put off.
  run(ca, "PRAGMA wal_checkpoint(TRUNCATE)");
  for (connect::Connection* c : {&ca, &cb, &cr}) {
    auto check = c->query("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().to_string();
    EXPECT_EQ(text_of(check->rows.at(0).at(0)), "ok");
    EXPECT_EQ(number(*c, "SELECT count(*) FROM t JOIN u USING (w, n)"), 40);
  }
}

using testing::all_read;
using testing::argument;
using testing::all_sent;
using testing::exit_code;

struct Report {
  std::int64_t done = 0;
  std::int64_t timeouts = 0;  // writes that ran out of their busy timeout
  std::int64_t torn = 0;      // reads that saw part of a commit, or fewer rows than before
};

enum class Style : int { Autocommit = 0, Deferred = 1, Immediate = 2 };

// One worker process: opens the file, says so, waits for the start and runs
// `step` until the round ends; its report goes up the pipe.
template <class Step>
[[noreturn]] void work(const std::string& path, int go_fd, int report_fd, int seconds, Step step) {
  auto db = connect::Database::open(path, small());
  if (!db) _exit(2);
  connect::Connection c = db->connect();
  if (!c.execute_batch("PRAGMA busy_timeout = 5000")) _exit(3);
  char ready = 'r';
  if (!all_sent(report_fd, &ready, 1) || !all_read(go_fd, &ready, 1)) _exit(3);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Report report;
  while (std::chrono::steady_clock::now() < end)
    if (!step(c, report)) _exit(4);
  if (!all_sent(report_fd, &report, sizeof report)) _exit(5);
  _exit(0);
}

bool write_one(connect::Connection& c, int writer, Style style, Report& report) {
  const std::string insert =
      "INSERT INTO t VALUES(" + std::to_string(writer) + ", " + std::to_string(report.done + 1) + ")";
  auto done = style == Style::Autocommit ? c.execute_batch(insert)
                                         : c.execute_batch(std::string(style == Style::Immediate ? "BEGIN IMMEDIATE; "
                                                                                                 : "BEGIN; ") +
                                                           insert + "; COMMIT");
  if (done) {
    ++report.done;
    return true;
  }
  (void)c.execute_batch("ROLLBACK");
  if (done.error().code() != PrimaryCode::Busy) {
    std::cerr << "writer " << writer << ": " << done.error().to_string() << "\n";
    return false;
  }
  ++report.timeouts;
  return true;
}

bool read_one(connect::Connection& c, std::int64_t& seen, Report& report) {
  auto row = c.query("SELECT (SELECT count(*) FROM t), (SELECT count(*) FROM u)");
  if (!row) {
    std::cerr << "reader: " << row.error().to_string() << "\n";
    return false;
  }
  const std::int64_t t = row->rows.at(0).at(0).view().as_integer();
  const std::int64_t u = row->rows.at(0).at(1).view().as_integer();
  if (t != u || t < seen) ++report.torn;
  seen = std::max(seen, t);
  ++report.done;
  return true;
}

TEST(WritersBesideReaders, WriterProcessesOfEachStyleAreServedBesideReaderProcesses) {
  vfs_test::TempDir dir;
  const std::string path = dir.str() + "/shared.tvb";
  {
    auto db = connect::Database::open(path, small());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute_batch(kSchema));
  }
  const int seconds = argument("reader-seconds", 2);
  constexpr int kWriters = 3, kReaders = 3;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::array<std::pair<pid_t, int>, kWriters + kReaders> workers;
  for (int w = 0; w < kWriters; ++w)
    workers[w] = testing::spawn([&](int report) {
      work(path, go[0], report, seconds,
           [w](connect::Connection& c, Report& r) { return write_one(c, w, static_cast<Style>(w), r); });
    });
  for (int r = 0; r < kReaders; ++r)
    workers[kWriters + r] = testing::spawn([&](int report) {
      std::int64_t seen = 0;
      work(path, go[0], report, seconds,
           [&seen](connect::Connection& c, Report& out) { return read_one(c, seen, out); });
    });
  close(go[0]);
  for (auto& [child, fd] : workers) {
    char ready = 0;
    ASSERT_TRUE(all_read(fd, &ready, 1)) << "a worker did not open the file";
  }
  const std::string start(workers.size(), 'g');
  ASSERT_TRUE(all_sent(go[1], start.data(), start.size()));
  close(go[1]);
  std::array<Report, kWriters + kReaders> reports{};
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto [child, fd] = workers[i];
    const bool reported = all_read(fd, &reports[i], sizeof reports[i]);
    close(fd);
    ASSERT_EQ(exit_code(child), 0) << "worker " << i;
    ASSERT_TRUE(reported) << "worker " << i;
  }
  auto db = connect::Database::open(path, small());
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  std::int64_t total = 0;
  for (int w = 0; w < kWriters; ++w) {
    const Report& r = reports[w];
    std::cout << "writer " << w << " (style " << w << "): " << r.done << " commits, " << r.timeouts
              << " busy timeouts\n";
    EXPECT_GT(r.done, 0) << "writer " << w << " was never served";
    EXPECT_EQ(r.timeouts, 0) << "writer " << w << " waited out its busy timeout";
    EXPECT_EQ(number(c, "SELECT count(*) FROM t WHERE w = " + std::to_string(w)), r.done) << "writer " << w;
    total += r.done;
  }
  for (int r = 0; r < kReaders; ++r) {
    const Report& report = reports[kWriters + r];
    std::cout << "reader " << r << ": " << report.done << " reads\n";
    EXPECT_GT(report.done, 0) << "reader " << r;
    EXPECT_EQ(report.torn, 0) << "reader " << r << " saw part of a commit";
  }
  EXPECT_EQ(number(c, "SELECT count(*) FROM u"), total);
  auto check = c.query("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().to_string();
  EXPECT_EQ(text_of(check->rows.at(0).at(0)), "ok");
}

}  // namespace
}  // namespace qv::engine
