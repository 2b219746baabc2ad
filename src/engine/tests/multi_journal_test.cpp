// The multi-database commit journal: names and marker reading, and a child
// killed after each step of a commit over two files, both of which then
// reopen (from another working directory) with the transaction in both or
// in neither, markers and journals cleaned up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "engine/connect.h"
#include "engine/multi_journal.h"
#include "engine/tests/two_files.h"

namespace qv::engine {
namespace {

using testing::fresh_dir;
using testing::integer_of;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(MultiJournal, NamesAndMarkers) {
  EXPECT_EQ(multi::journal_path("/data/a.tvb", 42), "/data/a.tvb-mj0000002a");
  EXPECT_EQ(multi::journal_path("/data/a.tvb", 4294967296ull), "/data/a.tvb-mj100000000");
  EXPECT_EQ(multi::marker_path("/data/a.tvb"), "/data/a.tvb-mjref");
  // A path from the root comes back in its normal form, whether it was in
  // that form already or not; one from the working directory is made
  // absolute against it.
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> paths[] = {
      {"/data/a.tvb", "/data/a.tvb"},       {"/data/./a.tvb", "/data/a.tvb"},
      {"/data/x/../a.tvb", "/data/a.tvb"},  {"/data//a.tvb", "/data/a.tvb"},
      {"/data/..a/.b.tvb", "/data/..a/.b.tvb"}, {"a.tvb", cwd + "/a.tvb"},
  };
  for (const auto& [given, normal] : paths) EXPECT_EQ(multi::absolute_path(given), normal) << given;

  const std::string dir = fresh_dir("multi_markers_");
  const std::string db = dir + "/d.tvb";
  const std::string journal = dir + "/main.tvb-mj0000002a";
  const std::string marker = multi::marker_path(db);
  write_file(journal, db + "\n");
  struct Case {
    std::string marker;
    std::set<std::uint64_t> doubtful;
    bool marker_stays;
  };
  const Case cases[] = {
      {"42\t" + journal + "\n", {42}, true},
      {"+7\t" + journal, {7}, true},
      {"42\t" + dir + "/gone-mj0000002a\n", {}, false},
      {"-5\t" + journal + "\nno tab here\n+\t" + journal + "\n18446744073709551616\t" + journal + "\n", {}, false},
      // Not UTF-8: the bytes name the journal all the same.
      {"9\t" + journal + "\n\xff\xfe\n", {9}, true},
  };
  for (const Case& c : cases) {
    write_file(marker, c.marker);
    EXPECT_EQ(multi::doubtful_transactions(db), c.doubtful) << c.marker;
    EXPECT_EQ(std::filesystem::exists(marker), c.marker_stays) << c.marker;
  }
  // A journal whose name is not UTF-8 is found by its bytes.
  const std::string odd_journal = dir + "/m\xff\xfe.tvb-mj00000010";
  write_file(odd_journal, db + "\n");
  write_file(marker, "16\t" + odd_journal + "\n");
  EXPECT_EQ(multi::doubtful_transactions(db), std::set<std::uint64_t>{16});
  std::filesystem::remove(odd_journal);
  // Once the database has discarded it, its marker goes, and the journal
  // with it when no other file it lists still names it.
  const std::string other = dir + "/o.tvb";
  write_file(journal, db + "\n" + other + "\n");
  write_file(marker, "42\t" + journal + "\n");
  write_file(multi::marker_path(other), "43\t" + journal + "\n");
  multi::settle_doubtful(db);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::exists(journal));
  multi::settle_doubtful(other);
  EXPECT_FALSE(std::filesystem::exists(journal));
  std::filesystem::remove_all(dir);
}

std::vector<std::filesystem::path> files_named(const std::string& dir, bool markers) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const bool marker = name.ends_with("-mjref");
    if (name.find("-mj") != std::string::npos && marker == markers) out.push_back(entry.path());
  }
  return out;
}

TEST(MultiJournal, KilledAfterEachStepBothFilesAgree) {
  const testing::TwoFiles files = testing::two_files("multi_kill_");
  const std::string& dir = files.dir;
  const std::string& main_path = files.main_path;
  const std::string& aux_path = files.aux_path;
  const std::string elsewhere = fresh_dir("multi_elsewhere_");
  std::int64_t expected = 0;
  for (const testing::CommitStep& step : testing::kCommitSteps) {
    const std::string row = "(" + std::to_string(expected + 1) + ", zeroblob(3000))";
    ASSERT_TRUE(testing::killed_after(
        files, step, "BEGIN; INSERT INTO t VALUES" + row + "; INSERT INTO aux.u VALUES" + row + "; COMMIT"));
    if (step.committed) ++expected;

    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere);
    {
      auto db = connect::Database::open(main_path);
      ASSERT_TRUE(db) << db.error().to_string();
      connect::Connection c = db->connect();
      ASSERT_TRUE(c.execute_batch("ATTACH '" + aux_path + "' AS aux"));
      EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), expected) << "after " << step.name << " " << step.nth;
      EXPECT_EQ(integer_of(c, "SELECT count(*) FROM aux.u"), expected) << "after " << step.name << " " << step.nth;
    }
    std::filesystem::current_path(here);
    EXPECT_TRUE(files_named(dir, true).empty()) << "a marker stayed after " << step.name << " " << step.nth;
    // A journal no marker ever named (a kill right after it was written) stays.
    if (std::string_view(step.name) != "journal") {
      EXPECT_TRUE(files_named(dir, false).empty()) << "a journal stayed after " << step.name << " " << step.nth;
    }
    for (const std::filesystem::path& left : files_named(dir, false)) std::filesystem::remove(left);
  }
  // A commit over both files that nothing interrupts leaves no file behind,
  // and one over a file and a database in memory writes none.
  {
    auto db = connect::Database::open(main_path);
    ASSERT_TRUE(db);
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.execute_batch("ATTACH '" + aux_path + "' AS aux; BEGIN; INSERT INTO t VALUES(100, 1);"
                                "INSERT INTO aux.u VALUES(100, 1); COMMIT"));
    int journals = 0;
    multi::set_step_hook([&](std::string_view name) { journals += name == "journal"; });
    ASSERT_TRUE(c.execute_batch("ATTACH ':memory:' AS m; CREATE TABLE m.x(a); BEGIN; INSERT INTO t VALUES(101, 1);"
                                "INSERT INTO m.x VALUES(1); COMMIT"));
    multi::set_step_hook(nullptr);
    EXPECT_EQ(journals, 0);
    EXPECT_TRUE(files_named(dir, false).empty());
    EXPECT_TRUE(files_named(dir, true).empty());
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(elsewhere);
}

// Two attached files written by one batch of a database in memory: the
// journal goes beside the first of them, and is gone with its markers once
// the commit is made.
TEST(MultiJournal, MainInMemoryTwoAttachedFiles) {
  const std::string dir = fresh_dir("multi_memory_");
  auto db = connect::Database::open(":memory:");
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  std::vector<std::string> steps;
  multi::set_step_hook([&](std::string_view name) { steps.emplace_back(name); });
  ASSERT_TRUE(c.execute_batch("ATTACH '" + dir + "/a.tvb' AS a; ATTACH '" + dir + "/b.tvb' AS b;"
                              "CREATE TABLE a.t(x); CREATE TABLE b.t(x); CREATE TABLE main.t(x);"
                              "BEGIN; INSERT INTO a.t VALUES(1); INSERT INTO b.t VALUES(2); INSERT INTO main.t VALUES(3);"
                              "COMMIT"));
  multi::set_step_hook(nullptr);
  const std::vector<std::string> expected = {"journal", "marker", "marker", "log", "log", "removed", "markers removed"};
  EXPECT_EQ(steps, expected);
  EXPECT_TRUE(files_named(dir, false).empty());
  EXPECT_TRUE(files_named(dir, true).empty());
  EXPECT_EQ(integer_of(c, "SELECT x FROM b.t"), 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::engine
