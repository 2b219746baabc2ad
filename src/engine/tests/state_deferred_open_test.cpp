// A file that is there opens at once only far enough to know it reads as a
// database; its log is replayed and its catalog loaded by the first call, and
// a failure there is what that call and every later one answer.

#include <gtest/gtest.h>

#include <string>

#include "engine/connect.h"
#include "engine/plan_cache.h"
#include "vfs/memory.h"

namespace qv::engine {
namespace {

const DbPath kPath = DbPath::from("deferred.tvb");

// A file with one table of two rows.
void make_file(const VfsRef& vfs) {
  auto db = connect::Database::open_on(vfs, kPath);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(db->connect().execute_batch("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"));
}

TEST(StateDeferredOpen, AFailingAssemblyIsEveryCallsAnswer) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  make_file(vfs);
  auto db = connect::Database::open_on(vfs, kPath);
  ASSERT_TRUE(db) << db.error().to_string();
  // Between the open and the first call the file stops being a database.
  {
    auto file = vfs->open(kPath, {});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_all_at(0, ByteVec(3 * OpenOptions{}.page_size, 0xA5)));
  }
  connect::Connection c = db->connect();
  EXPECT_EQ(c.changes(), 0);  // counters answer without finishing the open
  EXPECT_FALSE(c.in_transaction());
  auto first = c.query("SELECT count(*) FROM t");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message(), "an open is finishing");
  for (int i = 0; i < 2; ++i) {
    auto again = c.execute_batch("SELECT 1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), first.error().to_string());
    EXPECT_EQ(again.error().detail(), first.error().detail());
  }
  auto checkpoint = db->checkpoint();
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().to_string(), first.error().to_string());
  EXPECT_FALSE(db->is_encrypted());
  EXPECT_EQ(db->cached_statements(), 0u);
  auto ready = db->ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().to_string(), first.error().to_string());
}

TEST(StateDeferredOpen, TheFirstCallFinishesTheOpen) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  make_file(vfs);
  auto db = connect::Database::open_on(vfs, kPath);
  ASSERT_TRUE(db) << db.error().to_string();
  // A limit set before the open finished holds after it.
  db->set_statement_cache_limit(0);
  EXPECT_EQ(db->cached_statements(), 0u);
  connect::Connection c = db->connect();
  auto rows = c.query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->rows[0][0].view().as_integer(), 2);
  EXPECT_EQ(db->state().plans().statement_limit(), 0u);
  EXPECT_EQ(db->cached_statements(), 0u);
  // A file that does not read as a database fails at the open itself.
  {
    qv::OpenOptions create;
    create.create = true;
    auto file = vfs->open(DbPath::from("junk.tvb"), create);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_all_at(0, ByteVec(20000, 0x33)));
  }
  EXPECT_FALSE(connect::Database::open_on(vfs, DbPath::from("junk.tvb")));
}

}  // namespace
}  // namespace qv::engine
