// A file that is there opens at once only far enough to know it reads as a
// database; its log is replayed and its catalog loaded by the first call, and
// a failure there is what that call and every later one answer.

#include <gtest/gtest.h>

#include <string>

#include "engine/connect.h"
#include "engine/plan_cache.h"
#include "ext/vtab/series.h"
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

// generate_series under another name, a module no open registers by itself.
class RenamedSeries final : public ::qv::vtab::Module {
 public:
  std::string_view name() const override { return "counting"; }
  bool eponymous() const override { return true; }
  Result<std::unique_ptr<::qv::vtab::VirtualTable>> connect(const ::qv::vtab::ModuleArguments& arguments,
                                                            bool create) const override {
    return series_.connect(arguments, create);
  }

 private:
  ::qv::vtab::SeriesModule series_;
};

std::int64_t count_of(connect::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
  return rows && !rows->rows.empty() ? rows->rows[0][0].view().as_integer() : -1;
}

// A module registered while the open waits is registered by the open's
// end: the catalog's table of that module connects, and the module serves
// as a table-valued function.
TEST(StateDeferredOpen, ModulesRegisteredBeforeTheOpenFinishedAreThereAfter) {
  std::shared_ptr<MemoryVfs> vfs = MemoryVfs::create();
  const DbPath path = DbPath::from("modules.tvb");
  {
    auto db = connect::Database::open_on(vfs, path);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->register_module(std::make_shared<RenamedSeries>()));
    ASSERT_TRUE(db->connect().execute_batch("CREATE VIRTUAL TABLE n USING counting"));
  }
  // The registration does not finish the open: a file that stops being a
  // database after it fails the first call.
  make_file(vfs);
  {
    auto waiting = connect::Database::open_on(vfs, kPath);
    ASSERT_TRUE(waiting) << waiting.error().to_string();
    ASSERT_TRUE(waiting->register_module(std::make_shared<RenamedSeries>()));
    auto file = vfs->open(kPath, {});
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_all_at(0, ByteVec(3 * OpenOptions{}.page_size, 0xA5)));
    EXPECT_FALSE(waiting->connect().query("SELECT 1"));
  }
  auto db = connect::Database::open_on(vfs, path);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(db->register_module(std::make_shared<RenamedSeries>()));
  connect::Connection c = db->connect();
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM n WHERE start = 1 AND stop = 4"), 4);
  EXPECT_EQ(count_of(c, "SELECT sum(value) FROM counting(1, 3)"), 6);
  // Once open, a registration reaches the registry at once.
  auto other = connect::Database::open_on(vfs, DbPath::from("other.tvb"));
  ASSERT_TRUE(other) << other.error().to_string();
  ASSERT_TRUE(other->register_module(std::make_shared<RenamedSeries>()));
  connect::Connection d = other->connect();
  EXPECT_EQ(count_of(d, "SELECT count(*) FROM counting(1, 10)"), 10);
}

}  // namespace
}  // namespace qv::engine
