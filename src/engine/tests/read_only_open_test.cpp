// Opens that write nothing: an open of a file a close left, a checkpoint
// with nothing to fold and every open for reading only leave each file of
// the database byte for byte as it was; a read-only open reads a commit a
// kill left in the log in place, refuses every write, and works on a file
// its user may only read (mode 0444, or in a directory it may not write).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/connect.h"
#include "engine/tests/crash_fixture.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;

struct Folder {
  std::string dir;
  std::string path() const { return dir + "/ro.tvb"; }
  Folder() {
    char name[] = "/tmp/qv_read_only_XXXXXX";
    dir = mkdtemp(name);
  }
  ~Folder() {
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
  }
};

// Every file of the folder with its size and a hash of its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string all = bytes.str();
    out[entry.path().filename().string()] =
        std::to_string(all.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(all));
  }
  return out;
}

OpenOptions reading_only() {
  OpenOptions o;
  o.read_only = true;
  return o;
}

std::int64_t count_of(connect::Connection& c) {
  auto rows = c.query("SELECT count(*) FROM t");
  EXPECT_TRUE(rows) << rows.error().to_string();
  return rows ? rows->rows.at(0).at(0).view().as_integer() : -1;
}

void make_file(const std::string& path, int rows) {
  auto db = connect::Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX t_b ON t(b);"
                              "INSERT INTO t(b) SELECT printf('row %d', value) FROM generate_series(1, " +
                              std::to_string(rows) + ")"));
}

TEST(ReadOnlyOpen, OpensOfACleanFileAndEmptyCheckpointsWriteNothing) {
  Folder folder;
  make_file(folder.path(), 200);
  const auto before = files_of(folder.dir);
  for (int round = 0; round < 3; ++round) {
    for (const bool read_only : {false, true}) {
      auto db = connect::Database::open(folder.path(), read_only ? reading_only() : OpenOptions{});
      ASSERT_TRUE(db) << db.error().to_string();
      connect::Connection c = db->connect();
      EXPECT_EQ(count_of(c), 200);
      EXPECT_TRUE(db->checkpoint());
      if (!read_only) { EXPECT_TRUE(c.query("PRAGMA wal_checkpoint")); }
    }
  }
  EXPECT_EQ(files_of(folder.dir), before);
}

// A child commits 50 rows more and is killed: the commit waits in the log.
void leave_a_commit_in_the_log(const std::string& path) {
  const auto [child, report] = testing::spawn([&](int fd) {
    auto db = connect::Database::open(path);
    if (!db) _exit(2);
    connect::Connection c = db->connect();
    if (!c.execute_batch("INSERT INTO t(b) SELECT 'more' FROM generate_series(1, 50)")) _exit(3);
    const char done = 1;
    if (write(fd, &done, 1) != 1) _exit(4);
    raise(SIGKILL);
  });
  char done = 0;
  ASSERT_EQ(read(report, &done, 1), 1);
  close(report);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(ReadOnlyOpen, ReadsACommitAKillLeftInTheLogAndRefusesWrites) {
  Folder folder;
  make_file(folder.path(), 10);
  leave_a_commit_in_the_log(folder.path());
  const auto before = files_of(folder.dir);
  {
    auto db = connect::Database::open(folder.path(), reading_only());
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    EXPECT_EQ(count_of(c), 60);
    for (const char* write : {"INSERT INTO t(b) VALUES('no')", "CREATE TABLE u(x)", "DELETE FROM t"}) {
      auto refused = c.execute_batch(write);
      ASSERT_FALSE(refused) << write;
      EXPECT_EQ(refused.error().code(), PrimaryCode::ReadOnly) << write;
      EXPECT_NE(refused.error().to_string().find("attempt to write a readonly database"), std::string::npos);
    }
    EXPECT_EQ(count_of(c), 60);
  }
  EXPECT_EQ(files_of(folder.dir), before);
  auto db = connect::Database::open(folder.path());
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  EXPECT_EQ(count_of(c), 60);
}

// A user who may only read: the file at 0444, then the folder at 0555 too;
// as root the child gives up its rights to "nobody" first. With the flag or
// without it, the file opens for reading: the commit a kill left in the log
// is read in memory, writes are refused, and nothing is written.
TEST(ReadOnlyOpen, AUserWhoMayOnlyReadOpensTheFile) {
  Folder folder;
  make_file(folder.path(), 30);
  leave_a_commit_in_the_log(folder.path());
  for (const auto& entry : fs::directory_iterator(folder.dir))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(folder.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const auto before = files_of(folder.dir);
  for (const bool folder_read_only : {false, true}) {
    if (folder_read_only)
      fs::permissions(folder.dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    for (const bool flagged : {true, false}) {
      SCOPED_TRACE(std::string(folder_read_only ? "a read-only folder" : "a 0444 file") +
                   (flagged ? ", opened for reading" : ", opened without the flag"));
      const auto [child, report] = testing::spawn([&](int) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        if (access(folder.path().c_str(), W_OK) == 0) _exit(3);  // the rights were not given up
        auto db = connect::Database::open(folder.path(), flagged ? reading_only() : OpenOptions{});
        if (!db) _exit(4);
        connect::Connection c = db->connect();
        auto rows = c.query("SELECT count(*), count(*) FILTER (WHERE b LIKE 'row %') FROM t");
        if (!rows) _exit(5);
        if (rows->rows.at(0).at(0).view().as_integer() != 80) _exit(6);
        if (rows->rows.at(0).at(1).view().as_integer() != 30) _exit(6);
        for (const char* write : {"INSERT INTO t(b) VALUES('no')", "CREATE TABLE u(x)", "PRAGMA user_version = 3"}) {
          auto refused = c.execute_batch(write);
          if (refused || refused.error().code() != PrimaryCode::ReadOnly) _exit(7);
          if (refused.error().to_string().find("attempt to write a readonly database") == std::string::npos) _exit(8);
        }
        if (!db->checkpoint()) _exit(9);
        _exit(0);
      });
      close(report);
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(files_of(folder.dir), before);
    }
  }
}

}  // namespace
}  // namespace qv::engine
