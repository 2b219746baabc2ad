#pragma once
// Scratch directories and a main file with an attached one, for the tests
// of attached files and of commits over both.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/connect.h"
#include "engine/multi_journal.h"

namespace qv::engine::testing {

// The scratch directories a test process made, removed when it exits; a
// forked child that exits normally leaves its parent's directories alone.
struct ScratchDirs {
  std::vector<std::pair<pid_t, std::string>> made;
  ~ScratchDirs() {
    for (const auto& [owner, dir] : made) {
      std::error_code ignored;
      if (owner == ::getpid()) std::filesystem::remove_all(dir, ignored);
    }
  }
};

inline ScratchDirs& scratch_dirs() {
  static ScratchDirs dirs;
  return dirs;
}

// An empty directory of the name (and the process id), as an absolute path,
// removed when the process exits.
inline std::string fresh_dir(const std::string& name) {
  std::string dir = ::testing::TempDir() + name + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  dir = std::filesystem::canonical(dir).string();
  scratch_dirs().made.emplace_back(::getpid(), dir);
  return dir;
}

// The first column of the first row the query gives; -1 when it fails.
inline std::int64_t integer_of(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  if (!rows || rows->rows.empty()) return -1;
  return rows->rows[0][0].view().as_integer();
}

// main.tvb with table t(a INTEGER PRIMARY KEY, b) and aux.tvb with table
// u of the same shape, in a fresh directory.
struct TwoFiles {
  std::string dir, main_path, aux_path;
};

inline TwoFiles two_files(const std::string& name) {
  TwoFiles f;
  f.dir = fresh_dir(name);
  f.main_path = f.dir + "/main.tvb";
  f.aux_path = f.dir + "/aux.tvb";
  auto db = connect::Database::open(f.main_path);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return f;
  connect::Connection c = db->connect();
  EXPECT_TRUE(c.execute_batch("ATTACH '" + f.aux_path + "' AS aux; CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                              "CREATE TABLE aux.u(a INTEGER PRIMARY KEY, b)"));
  return f;
}

// A step of a commit over main.tvb and aux.tvb, the time it is reached, and
// whether the batch survives a kill right after it.
struct CommitStep {
  const char* name;
  int nth;
  bool committed;
};
inline constexpr CommitStep kCommitSteps[] = {{"journal", 1, false}, {"marker", 1, false}, {"marker", 2, false},
                                              {"log", 1, false},     {"log", 2, false},    {"removed", 1, true},
                                              {"markers removed", 1, true}};

// Runs `sql` in a child that opens the files by their names relative to
// their directory (aux attached as aux) and is killed right after the step;
// fails unless the kill ended it.
inline ::testing::AssertionResult killed_after(const TwoFiles& files, const CommitStep& step, const std::string& sql) {
  const pid_t child = fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    if (chdir(files.dir.c_str()) != 0) _exit(2);
    auto db = connect::Database::open("main.tvb");
    if (!db) _exit(3);
    connect::Connection c = db->connect();
    if (!c.execute_batch("ATTACH 'aux.tvb' AS aux")) _exit(4);
    int seen = 0;
    multi::set_step_hook([&](std::string_view name) {
      if (name == step.name && ++seen == step.nth) kill(getpid(), SIGKILL);
    });
    if (!c.execute_batch(sql)) _exit(5);
    _exit(6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFSIGNALED(status))
    return ::testing::AssertionFailure() << step.name << ": the child ended with " << WEXITSTATUS(status);
  return ::testing::AssertionSuccess();
}

}  // namespace qv::engine::testing
