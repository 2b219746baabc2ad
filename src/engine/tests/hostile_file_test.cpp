// A database file from someone else: its schema SQL (triggers, views,
// defaults, generated columns, CHECK constraints, partial indexes) may not
// reach a direct-only module or function, for reading or for writing, and
// nothing outside the file is touched when the victim runs ordinary
// statements against it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "engine/connect.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "ext/vtab/fsdir.h"
#include "ext/vtab/zipfile.h"
#include "sql/function_registry.h"
#include "vfs/os.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;

// The members are initialized in declaration order and each path is built from the ones above it,
// so they can't be reordered. The process id keeps concurrent runs apart. The constructor creates
// outside but not archive, so that anything later found in outside was put there by a statement
// under test.
struct Paths {
  std::string dir = ::testing::TempDir() + "hostile_" + std::to_string(::getpid());
  std::string file = dir + "/h.qv";
  std::string outside = dir + "/outside";
  std::string archive = outside + "/planted.zip";
  Paths() {
    fs::remove_all(dir);
    fs::create_directories(outside);
  }
  ~Paths() { fs::remove_all(dir); }
};

// Both modules are registered once the database is already open, so the schemas are loaded again
// as the last step: a file that holds the virtual table z needs zipfile in the registry when its
// schema is read. The function returns void because ASSERT_TRUE returns from it; a failure is
// recorded, but the caller still goes on.
void with_file_modules(connect::Database& db) {
  DatabaseState& state = db.state();
  state.modules().registry.register_module(std::make_shared<::qv::vtab::FsDirModule>(OsVfs::create()));
  state.modules().registry.register_module(std::make_shared<::qv::vtab::ZipFileModule>(OsVfs::create()));
  state.modules().eponymous_listed = false;
  ASSERT_TRUE(state.load_schemas());
}

// The author's copy of "leak" is an ordinary function; the victim's is
// direct-only and counts its calls.
void make_hostile_file(const Paths& paths) {
  auto db = connect::Database::open(paths.file);
  ASSERT_TRUE(db) << db.error().to_string();
  with_file_modules(*db);
  connect::Connection c = db->connect();
  // The author's leak has to be innocuous, or the schema below, which calls it from triggers,
  // views, constraints and indexes, could not be set up with it.
  ASSERT_TRUE(c.create_scalar_function("leak", -1, sql::ExternalFunction::kInnocuous,
                                       [](std::span<const Value>) -> Result<Value> { return Value::integer(1); }));
  // Each table or view carries one route from the schema to z, fsdir or leak, so that one plain
  // statement on it tries just that route. No row is inserted here, so none of the triggers fire
  // while the file is made.
  const std::string sql =
      "CREATE TABLE t(a);"
      "CREATE VIRTUAL TABLE z USING zipfile('" + paths.archive + "');"
      "CREATE TABLE ins(a); CREATE TRIGGER ins_z AFTER INSERT ON ins BEGIN "
      "  INSERT INTO z(name, data) VALUES('planted.txt', 'author bytes'); END;"
      "CREATE TABLE upd(a); CREATE TRIGGER upd_z AFTER INSERT ON upd BEGIN UPDATE z SET data = 'x'; END;"
      "CREATE TABLE del(a); CREATE TRIGGER del_z AFTER INSERT ON del BEGIN DELETE FROM z; END;"
      "CREATE TABLE rd(a); CREATE TRIGGER rd_fsdir AFTER INSERT ON rd BEGIN "
      "  INSERT INTO t SELECT name FROM fsdir('" + paths.outside + "'); END;"
      "CREATE TABLE rdz(a); CREATE TRIGGER rd_zip AFTER INSERT ON rdz BEGIN INSERT INTO t SELECT name FROM z; END;"
      "CREATE TABLE fn(a); CREATE TRIGGER fn_t AFTER INSERT ON fn BEGIN SELECT leak(new.a); END;"
      "CREATE TABLE fnw(a); CREATE TRIGGER fnw_t BEFORE INSERT ON fnw WHEN leak(new.a) BEGIN SELECT 1; END;"
      "CREATE VIEW v_fsdir AS SELECT name FROM fsdir('" + paths.outside + "');"
      "CREATE VIEW v_zip AS SELECT name FROM z;"
      "CREATE VIEW v_fn AS SELECT leak(1) AS x;"
      "CREATE TABLE dflt(a, b DEFAULT (leak(2)));"
      "CREATE TABLE gen(a, b AS (leak(a)));"
      "CREATE TABLE stored(a, b AS (leak(a)) STORED);"
      "CREATE TABLE chk(a CHECK (leak(a)));"
      "CREATE TABLE part(a); CREATE INDEX part_i ON part(a) WHERE leak(a);"
      "CREATE TABLE expr(a); CREATE INDEX expr_i ON expr(leak(a));";
  auto done = c.execute_batch(sql);
  ASSERT_TRUE(done) << done.error().to_string();
}

TEST(HostileFile, SchemaSqlReachesNoDirectOnlyModuleOrFunction) {
  Paths paths;
  make_hostile_file(paths);
  // Naming the archive in CREATE VIRTUAL TABLE must not create it; otherwise the check that
  // outside is empty would say nothing about the victim's statements.
  ASSERT_FALSE(fs::exists(paths.archive));

  auto db = connect::Database::open(paths.file);
  ASSERT_TRUE(db) << db.error().to_string();
  with_file_modules(*db);
  connect::Connection c = db->connect();
  // The lambda holds its own shared_ptr to the counter, so the count stays valid however long the
  // engine keeps the function.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(c.create_scalar_function("leak", -1, sql::ExternalFunction::kDirectOnly,
                                       [calls](std::span<const Value>) -> Result<Value> {
                                         ++*calls;
                                         return Value::integer(1);
                                       }));
  const std::string unsafe_z = "unsafe use of virtual table \"z\"";
  const std::string unsafe_fsdir = "unsafe use of virtual table \"fsdir\"";
  const std::string leak = "leak may only be used from top-level SQL";
  // The error member is a reference to one of the three strings above, which must therefore
  // outlive the array.
  struct Case {
    const char* sql;
    const std::string& error;
  };
  // The triggers on upd and del aim at an archive that does not exist, so matching the exact
  // message shows the refusal and not a file error. The insert into dflt leaves out b to make the
  // default leak(2) apply, and gen is tried by both writing and reading because its b is virtual.
  const Case cases[] = {
      {"INSERT INTO ins VALUES(1)", unsafe_z},
      {"INSERT INTO upd VALUES(1)", unsafe_z},
      {"INSERT INTO del VALUES(1)", unsafe_z},
      {"INSERT INTO rd VALUES(1)", unsafe_fsdir},
      {"INSERT INTO rdz VALUES(1)", unsafe_z},
      {"INSERT INTO fn VALUES(1)", leak},
      {"INSERT INTO fnw VALUES(1)", leak},
      {"SELECT * FROM v_fsdir", unsafe_fsdir},
      {"SELECT * FROM v_zip", unsafe_z},
      {"SELECT * FROM v_fn", leak},
      {"INSERT INTO dflt(a) VALUES(1)", leak},
      {"INSERT INTO gen VALUES(1)", leak},
      {"SELECT b FROM gen", leak},
      {"INSERT INTO stored VALUES(1)", leak},
      {"INSERT INTO chk VALUES(1)", leak},
      {"INSERT INTO part VALUES(1)", leak},
      {"INSERT INTO expr VALUES(1)", leak},
  };
  for (const Case& one : cases) {
    auto out = c.query(one.sql);
    ASSERT_FALSE(out) << one.sql << " ran";
    EXPECT_EQ(out.error().message(), one.error) << one.sql;
  }
  // A function that ran first and was refused afterwards would still give the right message; only
  // the count shows that it was never entered.
  EXPECT_EQ(calls->load(), 0);
  EXPECT_TRUE(fs::is_empty(paths.outside)) << "a file appeared outside the database";

  // The victim's own top-level SQL still reaches them.
  auto direct = c.query("SELECT leak(1), (SELECT count(*) FROM fsdir('" + paths.outside + "'))");
  // Success here proves that the refusals came from where the calls stood, not from a module or
  // function that was not registered. The one call to leak in the select list takes the count from
  // 0 to 1.
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace qv::engine
