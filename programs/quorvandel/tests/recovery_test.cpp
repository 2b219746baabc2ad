// The log recovery an open did, as the commands report it: a child writing
// through the engine is killed with SIGKILL after a commit (the commit is
// replayed) or inside a transaction (it is discarded); an earlier segment
// copied beside the database under a number past a gap is reported as stray.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "fixture.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

// Runs the writer over the database with the SQL texts, waits for its
// "ready" (under the sanitizers it is slow), then kills it.
void write_and_kill(const std::string& db, std::vector<std::string> sql) {
  Launch launch;
  launch.program = QV_TEST_WRITER;
  launch.args = {db};
  launch.args.insert(launch.args.end(), sql.begin(), sql.end());
  Child child(launch);
  ASSERT_TRUE(child.wait_for_output("ready\n", std::chrono::seconds(120))) << child.finish().err;
  child.send(SIGKILL);
  EXPECT_EQ(child.finish().signal_number, SIGKILL);
}

std::vector<std::string> segments_of(const ScratchDir& dir, const std::string& db_name) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(db_name + "-wal.")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Recovery, ACommitBeforeTheKillIsReplayedAndReported) {
  ScratchDir dir;
  const std::string db = dir.file("k.tvb");
  write_and_kill(db, {"CREATE TABLE t(a)", "INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(2)"});
  const Finished got = run_quorvandel({"--db", db, "query", "SELECT count(*) AS n FROM t", "--json"}, dir);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\"recovered\": {\n    \"records_scanned\": "), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\"transactions_committed\": 3,\n    \"transactions_discarded\": 0\n  },"), std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("replayed the log: 3 committed transactions were in the log and not yet in the database file"),
            std::string::npos)
      << got.out;
  EXPECT_EQ(got.out.find("stray_log_segments"), std::string::npos);
  // The open folded the log: the next command has nothing to report.
  const Finished again = run_quorvandel({"--db", db, "query", "SELECT count(*) AS n FROM t"}, dir);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("the log"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("2"), std::string::npos);
}

TEST(Recovery, ATransactionOpenAtTheKillIsDiscarded) {
  ScratchDir dir;
  const std::string db = dir.file("k.tvb");
  // Enough rows that the open transaction's records reach the log.
  write_and_kill(db, {"CREATE TABLE t(a, b)", "INSERT INTO t VALUES(1, 'kept')",
                      "BEGIN; INSERT INTO t SELECT value, randomblob(300) FROM generate_series(2, 40000)"});
  const Finished got = run_quorvandel({"--db", db, "query", "SELECT count(*) AS n FROM t"}, dir);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\nrecovered the log: "), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(" transactions committed, 1 discarded."), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("DROPPED"), std::string::npos);
  EXPECT_EQ(got.out.substr(0, got.out.find('\n')).find("1"), std::string::npos) << "one row survives: " << got.out;
}

TEST(Recovery, AFailingCommandShowsNoReport) {
  ScratchDir dir;
  const std::string db = dir.file("k.tvb");
  write_and_kill(db, {"CREATE TABLE t(a)", "INSERT INTO t VALUES(1)"});
  const Finished got = run_quorvandel({"--db", db, "query", "SELECT nope FROM t"}, dir);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "Error [not_found]: no such column: nope\n  at byte 7 of the statement\n");
}

TEST(Recovery, AnEarlierSegmentPastAGapIsStray) {
  ScratchDir dir;
  const std::string db = dir.file("k.tvb");
  write_and_kill(db, {"CREATE TABLE t(a)", "INSERT INTO t VALUES(1)"});
  const std::vector<std::string> segments = segments_of(dir, "k.tvb");
  ASSERT_FALSE(segments.empty());
  // A copy of the chain's first segment, numbered well past its end.
  fs::copy_file(dir.path() / segments.front(), dir.path() / "k.tvb-wal.0000000040");
  const Finished got = run_quorvandel({"--db", db, "query", "SELECT count(*) AS n FROM t", "--json"}, dir);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\"stray_log_segments\": [\n    40\n  ],"), std::string::npos) << got.out;
  EXPECT_LT(got.out.find("\"recovered\""), got.out.find("\"stray_log_segments\""));
  EXPECT_NE(got.out.find("\\nlog segments beside this database that its chain does not reach: 0000000040. "
                         "Nothing replays them.\""),
            std::string::npos)
      << got.out;
}

}  // namespace
}  // namespace qv::front::testing
