// Processes sharing one file over a run: writers of four processes
// committing back to back are served in turn (every one commits, none far
// more than another, nothing lost), and two processes taking turns see every
// write the other acknowledged in their next statement. Short rounds here;
// `--share-seconds=N` and `--alternations=N` run longer ones.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/connect.h"
#include "engine/tests/crash_fixture.h"

namespace qv::engine {
namespace {

struct Dir {
  std::string path;
  Dir() {
    char name[] = "/tmp/qv_sharing_XXXXXX";
    path = mkdtemp(name);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

OpenOptions small() {
  OpenOptions o;
  o.frames = 256;
  return o;
}

using testing::all_read;
using testing::argument;
using testing::all_sent;
using testing::exit_code;

struct WriterReport {
  std::int64_t commits = 0;
  std::int64_t timeouts = 0;  // transactions that ran out of their busy timeout
};

// One writer process: deferred transactions of one counted row each, until
// the run's end; its report goes up the pipe.
[[noreturn]] void write_in_turns(const std::string& path, int writer, int go_fd, int report_fd, int seconds) {
  auto db = connect::Database::open(path, small());
  if (!db) _exit(2);
  connect::Connection c = db->connect();
  char ready = 'r';
  if (!all_sent(report_fd, &ready, 1) || !all_read(go_fd, &ready, 1)) _exit(3);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  WriterReport report;
  while (std::chrono::steady_clock::now() < end) {
    const std::string n = std::to_string(report.commits + 1);
    auto done = c.execute_batch("BEGIN; INSERT INTO t(w, n) VALUES(" + std::to_string(writer) + ", " + n +
                                "); COMMIT");
    if (done) {
      ++report.commits;
      continue;
    }
    (void)c.execute_batch("ROLLBACK");
    if (done.error().code() != PrimaryCode::Busy) _exit(4);
    ++report.timeouts;
  }
  if (!all_sent(report_fd, &report, sizeof report)) _exit(5);
  _exit(0);
}

TEST(WritersInTurn, FourWriterProcessesShareTheWrites) {
  Dir dir;
  const std::string path = dir.path + "/turns.tvb";
  {
    auto db = connect::Database::open(path, small());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t(w INTEGER, n INTEGER, PRIMARY KEY(w, n))"));
  }
  const int seconds = argument("share-seconds", 3);
  constexpr int kWriters = 4;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::array<std::pair<pid_t, int>, kWriters> writers;
  for (int w = 0; w < kWriters; ++w)
    writers[w] = testing::spawn([&](int report) { write_in_turns(path, w, go[0], report, seconds); });
  close(go[0]);
  // Every writer starts once all have opened the file.
  for (auto& [child, fd] : writers) {
    char ready = 0;
    ASSERT_TRUE(all_read(fd, &ready, 1)) << "a writer did not open the file";
  }
  const char start[kWriters] = {'g', 'g', 'g', 'g'};
  ASSERT_TRUE(all_sent(go[1], start, sizeof start));
  close(go[1]);
  std::array<WriterReport, kWriters> reports{};
  for (int w = 0; w < kWriters; ++w) {
    auto [child, fd] = writers[w];
    const bool reported = all_read(fd, &reports[w], sizeof reports[w]);
    close(fd);
    ASSERT_EQ(exit_code(child), 0) << "writer " << w;
    ASSERT_TRUE(reported) << "writer " << w;
  }
  auto db = connect::Database::open(path, small());
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  std::int64_t least = INT64_MAX, most = 0;
  for (int w = 0; w < kWriters; ++w) {
    const WriterReport& r = reports[w];
    std::cout << "writer " << w << ": " << r.commits << " commits, " << r.timeouts << " busy timeouts\n";
    least = std::min(least, r.commits);
    most = std::max(most, r.commits);
    EXPECT_EQ(r.timeouts, 0) << "writer " << w << " waited out its busy timeout";
    // Nothing lost: exactly the rows 1 .. commits of this writer.
    auto rows = c.query("SELECT count(*), coalesce(min(n), 0), coalesce(max(n), 0) FROM t WHERE w = " +
                        std::to_string(w));
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->rows.at(0).at(0).view().as_integer(), r.commits) << "writer " << w;
    EXPECT_EQ(rows->rows.at(0).at(2).view().as_integer(), r.commits) << "writer " << w;
    EXPECT_EQ(rows->rows.at(0).at(1).view().as_integer(), r.commits > 0 ? 1 : 0) << "writer " << w;
  }
  ASSERT_GT(least, 0) << "a writer never committed";
  // Served in turn, the writers commit about as often as each other (within
  // a factor a loaded sanitizer run still keeps; a starved writer commits
  // hundreds of times less, or never).
  EXPECT_LE(most, 6 * least) << "the writes were not shared out";
}

// One side of the alternation: it reads (several statements, the first
// after the other's commit), checks it sees every row acknowledged so far,
// writes its own and hands the turn over.
struct Side {
  connect::Connection c;
  connect::Statement seen;
  connect::Statement insert;
  static Side on(connect::Database& db) {
    connect::Connection c = db.connect();
    auto seen = c.prepare("SELECT count(*), coalesce(max(k), 0) FROM t");
    auto insert = c.prepare("INSERT INTO t(k) VALUES(?1)");
    if (!seen || !insert) std::abort();
    return Side{c, std::move(*seen), std::move(*insert)};
  }
  // Whether the reads saw exactly rows 1 .. `acknowledged` and the write went in.
  bool turn(std::int64_t acknowledged) {
    for (int read = 0; read < 3; ++read) {
      seen.reset();
      auto row = seen.step();
      if (!row || !*row) return false;
      auto count = seen.column(0), top = seen.column(1);
      if (!count || !top || count->as_integer() != acknowledged || top->as_integer() != acknowledged) return false;
    }
    insert.reset();
    if (!insert.bind(1, Value::integer(acknowledged + 1))) return false;
    auto done = insert.step();
    return done.has_value();
  }
};

// Two processes in turn, each reading the other's rows before it writes its
// own: every read sees every acknowledged write, and the log stays bounded
// (each side reaches its fold counting the other's commits too, though it
// catches up with them as a reader).
TEST(KeptReadLock, EachProcessSeesEveryWriteTheOtherAcknowledged) {
  Dir dir;
  const std::string path = dir.path + "/turns.tvb";
  const auto options = [] {
    OpenOptions o = small();
    o.fold_after_bytes = 256 << 10;
    return o;
  };
  {
    auto db = connect::Database::open(path, options());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t(k INTEGER PRIMARY KEY)"));
  }
  const std::int64_t alternations = argument("alternations", 500);
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  const auto [child, from_child] = testing::spawn([&](int report) {
    close(to_child[1]);
    auto db = connect::Database::open(path, options());
    if (!db) _exit(2);
    Side side = Side::on(*db);
    std::int64_t acknowledged = 0;
    while (all_read(to_child[0], &acknowledged, sizeof acknowledged)) {
      const std::int64_t mine = side.turn(acknowledged) ? acknowledged + 1 : -1;
      if (!all_sent(report, &mine, sizeof mine)) _exit(3);
      if (mine < 0) _exit(4);
    }
    _exit(0);
  });
  close(to_child[0]);
  ASSERT_GE(child, 0);
  auto db = connect::Database::open(path, options());
  ASSERT_TRUE(db) << db.error().to_string();
  Side side = Side::on(*db);
  std::int64_t acknowledged = 0;
  for (std::int64_t round = 0; round < alternations; ++round) {
    ASSERT_TRUE(side.turn(acknowledged)) << "this process, round " << round << ", after " << acknowledged;
    ++acknowledged;
    ASSERT_TRUE(all_sent(to_child[1], &acknowledged, sizeof acknowledged));
    std::int64_t theirs = 0;
    ASSERT_TRUE(all_read(from_child, &theirs, sizeof theirs));
    ASSERT_EQ(theirs, acknowledged + 1) << "the other process, round " << round;
    acknowledged = theirs;
  }
  close(to_child[1]);
  close(from_child);
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(acknowledged, 2 * alternations);
  std::uintmax_t log_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    if (entry.path().filename() != "turns.tvb" && entry.is_regular_file()) log_bytes += entry.file_size();
  EXPECT_LT(log_bytes, std::uintmax_t{2} << 20) << "the log beside the file after " << alternations << " turns";
}

}  // namespace
}  // namespace qv::engine
