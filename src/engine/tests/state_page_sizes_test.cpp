// Every page size a new file may take (8192, 16384, 32768, 65536) is
// created, written, closed and opened again, on the memory file system and
// on the operating system's, with rows that span several leaves and a value
// larger than a page. Any other size (SQLite's smaller ones among them) is
// refused when the file would be made, and leaves nothing at the path.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/connect.h"
#include "engine/tests/two_files.h"
#include "vfs/memory.h"
#include "vfs/os.h"

namespace qv::engine {
namespace {

using testing::integer_of;

void fill(connect::Connection& c) {
  auto done = c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO t SELECT i, printf('row %05d', i), NULL FROM n;"
      "INSERT INTO t VALUES (1000, 'big', zeroblob(70000))");
  ASSERT_TRUE(done) << done.error().to_string();
}

void check(connect::Connection& c) {
  EXPECT_EQ(integer_of(c, "SELECT count(*) FROM t"), 401);
  EXPECT_EQ(integer_of(c, "SELECT a FROM t WHERE b = 'row 00321'"), 321);
  EXPECT_EQ(integer_of(c, "SELECT length(c) FROM t WHERE a = 1000"), 70000);
}

void round_trip(const VfsRef& vfs, const DbPath& path, std::uint32_t page_size) {
  SCOPED_TRACE("page size " + std::to_string(page_size));
  OpenOptions options;
  options.page_size = page_size;
  {
    auto db = connect::Database::open_on(vfs, path, options);
    ASSERT_TRUE(db) << db.error().to_string() << " " << db.error().detail();
    EXPECT_EQ(db->state().database().page_size(), page_size);
    connect::Connection c = db->connect();
    fill(c);
    check(c);
  }
  // The size asked at a reopen plays no part: the file keeps its own.
  options.page_size = page_size == 8192 ? 16384 : 8192;
  auto db = connect::Database::open_on(vfs, path, options);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(db->state().database().page_size(), page_size);
  connect::Connection c = db->connect();
  check(c);
}

TEST(StatePageSizes, EveryAllowedSizeCreatesAndReopens) {
  const std::string dir = testing::fresh_dir("page_sizes");
  for (std::uint32_t size = 8192; size <= 65536; size *= 2) {
    round_trip(MemoryVfs::create(), DbPath::from("sizes.tvb"), size);
    round_trip(OsVfs::create(), DbPath::from(dir + "/p" + std::to_string(size) + ".tvb"), size);
  }
  std::filesystem::remove_all(dir);
}

TEST(StatePageSizes, OtherSizesAreRefusedAndLeaveNoFile) {
  for (const std::uint32_t size : {512u, 1024u, 2048u, 4096u, 12288u, 131072u}) {
    SCOPED_TRACE("page size " + std::to_string(size));
    std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
    const DbPath path = DbPath::from("refused.tvb");
    OpenOptions options;
    options.page_size = size;
    auto db = connect::Database::open_on(vfs, path, options);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code(), PrimaryCode::Misuse);
    EXPECT_EQ(db.error().detail(), "page size " + std::to_string(size) + " is not one of 8192, 16384, 32768, 65536");
    for (const DbPath& left : {path, pool::Database::staging_path(path)}) {
      auto there = vfs->access(left, AccessKind::Exists);
      ASSERT_TRUE(there);
      EXPECT_FALSE(*there) << left.display();
    }
  }
}

}  // namespace
}  // namespace qv::engine
