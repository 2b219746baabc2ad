// The database copy: a failure after the copy was written leaves the last
// good backup in place and no temporary file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "driver/backup.h"
#include "driver/connection.h"

namespace qv::driver {
namespace {

namespace fs = std::filesystem;
using value::Value;

class DriverBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder a test and process: the tests run side by side.
    dir = fs::path(::testing::TempDir()) /
          ("driver_backup_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::int64_t sum_at(const fs::path& path) {
    DatabaseOptions options;
    options.create = false;
    auto db = Database::open(path.string(), options);
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return -1;
    auto rows = db->connect().query_all("SELECT sum(a) FROM t", {});
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? rows->rows[0][0].as_integer() : -1;
  }

  fs::path dir;
};

TEST_F(DriverBackup, AFailedCopyKeepsTheLastGoodBackup) {
  const fs::path source = dir / "source.tvb", dest = dir / "copy.tvb";
  auto db = Database::open(source.string(), {});
  ASSERT_TRUE(db);
  Connection conn = db->connect();
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"));
  ASSERT_TRUE(db->backup_to(dest.string())) ;
  ASSERT_TRUE(conn.execute_batch("INSERT INTO t VALUES (10)"));

  auto failed = backup::copy_database(*db, dest.string(), [](const std::string&) -> Result<void> {
    return fail(DbError::with_text(code::kIoErr, "the disk went away"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, Status::Io);
  EXPECT_EQ(sum_at(dest), 3);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".copy-"), std::string::npos) << entry.path();

  ASSERT_TRUE(db->backup_to(dest.string()));
  EXPECT_EQ(sum_at(dest), 13);
}

// From the fold to the copy's end the source holds its file: another opener
// of the file cannot write it meanwhile, and can once the copy is done.
TEST_F(DriverBackup, TheSourceFileIsHeldFromTheFoldToTheCopysEnd) {
  const fs::path source = dir / "held.tvb", dest = dir / "held-copy.tvb";
  auto db = Database::open(source.string(), {});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->connect().execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"));
  auto other = Database::open(source.string(), {});
  ASSERT_TRUE(other);
  Connection writer = other->connect();
  ASSERT_TRUE(writer.execute_batch("PRAGMA busy_timeout = 20"));
  bool refused = false;
  auto copied = backup::copy_database(*db, dest.string(), [&](const std::string&) -> Result<void> {
    auto write = writer.execute_batch("INSERT INTO t VALUES (100)");
    refused = !write && write.error().status == Status::Busy;
    return {};
  });
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_TRUE(refused);
  EXPECT_EQ(sum_at(dest), 3);
  ASSERT_TRUE(writer.execute_batch("INSERT INTO t VALUES (100)"));
  EXPECT_EQ(sum_at(source), 103);
}

}  // namespace
}  // namespace qv::driver
