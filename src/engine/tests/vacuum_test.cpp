// VACUUM and VACUUM INTO against SQLite, and the file states a crash during
// VACUUM leaves.
//
// Deliberate differences from SQLite: page counts are compared only as
// "fewer after VACUUM" (the page formats differ); VACUUM of a database other
// than main is refused here; VACUUM INTO refuses every path that exists
// (SQLite writes over an existing file that holds no database); a WITHOUT
// ROWID table's primary key has a schema row of its own here, so the schema
// rows are compared without the automatic indexes; VACUUM INTO numbers the
// rows of a table without an INTEGER PRIMARY KEY afresh, as VACUUM does
// (SQLite keeps their row ids there); generated columns are not
// read back (the executor does not compute them yet), only the columns
// beside them.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/connect.h"
#include "engine/tests/engine_pair.h"
#include "engine/tests/table_dump.h"
#include "engine/tests/two_files.h"
#include "vfs/testing/fault_vfs.h"
#include "vfs/testing/recording_vfs.h"

namespace qv::engine {
namespace {

using testing::EnginePair;

constexpr const char* kSchemaRows =
    "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name";

const char* const kFill[] = {
    "CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT, b TEXT, c REAL)",
    "CREATE TABLE plain(x, y)",
    "CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID",
    "CREATE TABLE \"odd\"\"name\"(p, q AS (p * 2))",
    "CREATE INDEX tb ON t(b)",
    "CREATE UNIQUE INDEX kvv ON kv(v)",
    "CREATE VIEW big AS SELECT a, b FROM t WHERE a > 500",
    "CREATE TRIGGER tr AFTER INSERT ON plain BEGIN INSERT INTO kv VALUES('trig' || new.x, -new.x); END",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
    "INSERT INTO t(b, c) SELECT printf('row %d %s', i, substr('abcdefghijklmnopqrstuvwxyz', 1 + i % 26)), i / 7.0 "
    "FROM n",
    "INSERT INTO plain VALUES (1, 'one'), (2, NULL), (3, x'00ff')",
    "DELETE FROM plain WHERE x = 2",
    "INSERT INTO kv VALUES ('a', 1), ('b', 2.5), ('c', 'three')",
    "INSERT INTO \"odd\"\"name\"(p) VALUES (7), (8)",
    "DELETE FROM t WHERE a % 3 = 0 OR a > 1900",
    "PRAGMA user_version = 42",
    "PRAGMA application_id = 1234",
};

const char* const kCompare[] = {
    "SELECT * FROM t ORDER BY a",
    "SELECT * FROM plain ORDER BY x",
    "SELECT * FROM kv ORDER BY k",
    "SELECT p FROM \"odd\"\"name\" ORDER BY p",
    "SELECT * FROM big ORDER BY a",
    "SELECT b FROM t INDEXED BY tb WHERE b > 'row 5' ORDER BY b LIMIT 20",
    "SELECT * FROM sqlite_sequence",
    kSchemaRows,
    "PRAGMA user_version",
    "PRAGMA application_id",
    "PRAGMA integrity_check",
};

std::int64_t page_count(connect::Connection& c) { return testing::integer_of(c, "PRAGMA page_count"); }

EnginePair file_pair(const std::string& dir) {
  auto db = connect::Database::open(dir + "/ours.tvb");
  EXPECT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  pair.sqlite = oracle::Database(dir + "/theirs.db");
  return pair;
}

TEST(Vacuum, KeepsRowsSchemaHeaderAndCountersAsSqliteDoes) {
  const std::string dir = testing::fresh_dir("vacuum_same");
  EnginePair pair = file_pair(dir);
  for (const char* sql : kFill) ASSERT_TRUE(pair.same(sql)) << sql;
  const std::int64_t before = page_count(pair.connection);
  ASSERT_TRUE(pair.same("VACUUM"));
  EXPECT_LT(page_count(pair.connection), before);
  for (const char* sql : kCompare) EXPECT_TRUE(pair.same(sql)) << sql;
  // Rows of a table without an INTEGER PRIMARY KEY are numbered afresh.
  EXPECT_TRUE(pair.same("SELECT rowid, * FROM plain ORDER BY rowid"));
  // AUTOINCREMENT goes on from the counter, not from the largest row left.
  EXPECT_TRUE(pair.same("INSERT INTO t(b) VALUES ('after')"));
  EXPECT_TRUE(pair.same("SELECT a FROM t WHERE b = 'after'"));
  EXPECT_TRUE(pair.same("INSERT INTO plain VALUES (9, 'nine')"));  // the trigger came through
  EXPECT_TRUE(pair.same("SELECT * FROM kv ORDER BY k"));
}

// ANALYZE's statistics survive VACUUM, in the rebuilt file and after a
// reopen, and stay writable.
TEST(Vacuum, KeepsTheStatisticsAnalyzeWrote) {
  const std::string dir = testing::fresh_dir("vacuum_stat1");
  const char* const kAfter[] = {
      "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx",
      "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name",
  };
  {
    EnginePair pair = file_pair(dir);
    for (const char* sql : kFill) ASSERT_TRUE(pair.same(sql)) << sql;
    ASSERT_TRUE(pair.same("ANALYZE"));
    ASSERT_TRUE(pair.same("VACUUM"));
    for (const char* sql : kAfter) EXPECT_TRUE(pair.same(sql)) << sql;
    EXPECT_TRUE(pair.same("INSERT INTO sqlite_stat1 VALUES ('plain', NULL, '9')"));
  }
  auto db = connect::Database::open(dir + "/ours.tvb");
  ASSERT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  pair.sqlite = oracle::Database(dir + "/theirs.db");
  for (const char* sql : kAfter) EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(Vacuum, ReopenedFileHoldsTheRebuiltContent) {
  const std::string dir = testing::fresh_dir("vacuum_reopen");
  {
    EnginePair pair = file_pair(dir);
    for (const char* sql : kFill) ASSERT_TRUE(pair.same(sql)) << sql;
    ASSERT_TRUE(pair.same("VACUUM"));
  }
  auto db = connect::Database::open(dir + "/ours.tvb");
  ASSERT_TRUE(db) << db.error().to_string();
  EnginePair pair(std::move(*db));
  pair.sqlite = oracle::Database(dir + "/theirs.db");
  for (const char* sql : kCompare) EXPECT_TRUE(pair.same(sql)) << sql;
  EXPECT_TRUE(pair.same("VACUUM"));  // twice in a row
  EXPECT_TRUE(pair.same(kSchemaRows));
}

TEST(Vacuum, IntoWritesACopyThatOpensAlone) {
  const std::string dir = testing::fresh_dir("vacuum_into");
  EnginePair pair = file_pair(dir);
  for (const char* sql : kFill) ASSERT_TRUE(pair.same(sql)) << sql;
  const std::string ours_copy = dir + "/copy.tvb";
  const std::string theirs_copy = dir + "/copy.db";
  ASSERT_TRUE(pair.connection.execute("VACUUM INTO '" + ours_copy + "'")) << "into";
  ASSERT_TRUE(pair.sqlite.execute("VACUUM INTO '" + theirs_copy + "'").ok());
  // Nothing is left beside the copy but the copy and its own files.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().find(".vacuum-"), std::string::npos) << entry.path();
  auto copy = connect::Database::open(ours_copy);
  ASSERT_TRUE(copy) << copy.error().to_string();
  EnginePair copies(std::move(*copy));
  copies.sqlite = oracle::Database(theirs_copy);
  for (const char* sql : kCompare) EXPECT_TRUE(copies.same(sql)) << sql;
  // The source is unchanged and still written.
  EXPECT_TRUE(pair.same("INSERT INTO plain VALUES (10, 'ten')"));
  EXPECT_TRUE(pair.same("SELECT count(*) FROM plain"));
}

TEST(Vacuum, RefusalsAsSqliteGivesThem) {
  const std::string dir = testing::fresh_dir("vacuum_refused");
  EnginePair pair = file_pair(dir);
  ASSERT_TRUE(pair.same("CREATE TABLE t(a)"));
  ASSERT_TRUE(pair.same("INSERT INTO t VALUES (1)"));
  // A database already there: both refuse alike.
  const std::string taken = dir + "/taken.db";
  { oracle::Database other(taken); ASSERT_TRUE(other.execute("CREATE TABLE keep(x); INSERT INTO keep VALUES ('x')").ok()); }
  EXPECT_TRUE(pair.same("VACUUM INTO '" + taken + "'"));
  // Any other file too, here.
  const std::string plain_file = dir + "/plain";
  { std::FILE* f = std::fopen(plain_file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("x", f); std::fclose(f); }
  auto refused = pair.connection.execute("VACUUM INTO '" + plain_file + "'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(refused.error().message()), "output file already exists");
  EXPECT_TRUE(pair.same("BEGIN"));
  EXPECT_TRUE(pair.same("VACUUM"));
  EXPECT_TRUE(pair.same("VACUUM INTO '" + dir + "/never.db'"));
  EXPECT_TRUE(pair.same("COMMIT"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/never.db"));
  std::ifstream kept(plain_file);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "x");
  oracle::Database other(taken);
  EXPECT_EQ(other.query("SELECT x FROM keep").rows.size(), 1u);
  // Another schema than main is not vacuumed here.
  ASSERT_TRUE(pair.connection.execute("ATTACH '" + dir + "/aux.tvb' AS aux"));
  auto aux = pair.connection.execute("VACUUM aux");
  ASSERT_FALSE(aux);
  EXPECT_NE(std::string(aux.error().message()).find("not supported"), std::string::npos) << aux.error().message();
  EXPECT_TRUE(pair.connection.execute("VACUUM main"));
}

TEST(Vacuum, ShadowTablesAreCopiedAndTheirTableMadeFromItsText) {
  const std::string dir = testing::fresh_dir("vacuum_fts");
  EnginePair pair = file_pair(dir);
  const char* const script[] = {
      "CREATE VIRTUAL TABLE docs USING fts5(title, body)",
      "CREATE TABLE docs_2023(x)",  // not a shadow table, though named like one
      "INSERT INTO docs(title, body) VALUES('one', 'the quick brown fox'), ('two', 'lazy dogs sleep')",
      "INSERT INTO docs(rowid, title, body) VALUES(10, 'ten', 'quick thinking')",
      "INSERT INTO docs_2023 VALUES (5)",
      "DELETE FROM docs WHERE rowid = 1",
      "VACUUM",
      "SELECT rowid, title FROM docs WHERE docs MATCH 'quick' ORDER BY rowid",
      "SELECT title, body FROM docs ORDER BY title",
      "SELECT * FROM docs_2023",
      "INSERT INTO docs(title, body) VALUES('three', 'quick again')",
      "SELECT title FROM docs WHERE docs MATCH 'quick' ORDER BY title",
      // The shadow tables' own texts are this build's FTS5's: names only.
      "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name",
  };
  for (const char* sql : script) EXPECT_TRUE(pair.same(sql)) << sql;
}

TEST(Vacuum, IncrementalVacuumRebuildsOnceEnoughPagesAreFree) {
  const std::string dir = testing::fresh_dir("vacuum_incremental");
  auto db = connect::Database::open(dir + "/inc.tvb");
  ASSERT_TRUE(db);
  connect::Connection c = db->connect();
  ASSERT_TRUE(c.execute_batch(
      "PRAGMA auto_vacuum = incremental; CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT INTO t SELECT i, "
      "randomblob(200) FROM n; CREATE TABLE gone(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO gone SELECT randomblob(300) FROM n; DROP TABLE gone"));
  ASSERT_TRUE(db->checkpoint());
  const std::int64_t pages = page_count(c);
  const std::int64_t free = testing::integer_of(c, "PRAGMA freelist_count");
  ASSERT_GT(free, 2);
  // Without an argument, and with more pages asked than are free, nothing runs.
  ASSERT_TRUE(c.query("PRAGMA incremental_vacuum"));
  ASSERT_TRUE(c.query("PRAGMA incremental_vacuum(" + std::to_string(free + 1) + ")"));
  EXPECT_EQ(page_count(c), pages);
  ASSERT_TRUE(c.query("PRAGMA incremental_vacuum(2)"));
  EXPECT_LT(page_count(c), pages);
  EXPECT_EQ(testing::integer_of(c, "SELECT count(*) FROM t"), 100);
  EXPECT_EQ(testing::integer_of(c, "PRAGMA auto_vacuum"), 2);
  ASSERT_TRUE(c.execute("ATTACH ':memory:' AS aux"));
  EXPECT_FALSE(c.query("PRAGMA aux.incremental_vacuum(1)"));
}

TEST(Vacuum, InMemoryDatabaseVacuumsToNothing) {
  EnginePair pair = testing::memory_pair();
  ASSERT_TRUE(pair.same("CREATE TABLE t(a)"));
  EXPECT_TRUE(pair.same("VACUUM"));
  EXPECT_TRUE(pair.same("SELECT count(*) FROM t"));
}

// ---- crashes

const DbPath kCrashPath = DbPath::from("vacuum_crash.tvb");

OpenOptions small_pool() {
  OpenOptions o;
  o.page_size = 8192;
  o.frames = 64;
  return o;
}

const char* const kCrashDump[] = {
    "SELECT * FROM t ORDER BY a", "SELECT * FROM u ORDER BY k", kSchemaRows, "PRAGMA integrity_check",
    "PRAGMA user_version",
};

std::vector<std::string> dump(connect::Connection& c) {
  std::vector<std::string> out;
  for (const char* sql : kCrashDump) {
    auto rows = c.query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string() << " (" << rows.error().detail() << ")";
    if (!rows) return {};
    for (const auto& row : testing::cells_of(rows->rows)) out.push_back(oracle::show(row));
  }
  return out;
}

// Fills the database; answers its dump and the writes made so far.
std::vector<std::string> fill_for_crash(const VfsRef& vfs) {
  auto db = connect::Database::open_on(vfs, kCrashPath, small_pool());
  EXPECT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  EXPECT_TRUE(c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE TABLE u(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
      "CREATE INDEX tb ON t(b);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO t SELECT i, printf('%04d-%s', i * 37 % 600, substr('qwertyuiopasdfghjkl', 1 + i % 19, 5)) FROM n;"
      "INSERT INTO u SELECT b, a FROM t WHERE a % 5 = 0; DELETE FROM t WHERE a % 2 = 0; PRAGMA user_version = 7"));
  return dump(c);
}

TEST(VacuumCrash, PowerCutAtEveryWriteLeavesTheOldOrTheNewFileWhole) {
  // The writes one fault-free VACUUM makes.
  std::uint64_t total = 0;
  std::vector<std::string> expected;
  {
    auto vfs = qv::testing::FaultVfs::create();
    expected = fill_for_crash(vfs);
    auto db = connect::Database::open_on(vfs, kCrashPath, small_pool());
    ASSERT_TRUE(db) << db.error().to_string() << " (" << db.error().detail() << ")";
    connect::Connection c = db->connect();
    const std::uint64_t start = vfs->writes();
    ASSERT_TRUE(c.execute("VACUUM")) << "vacuum";
    total = vfs->writes() - start;
    EXPECT_EQ(dump(c), expected);
  }
  ASSERT_GT(total, 10u);
  const std::uint64_t points = 40;
  for (std::uint64_t p = 0; p < points; ++p) {
    const std::uint64_t k = 1 + p * total / points;
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(total));
    auto vfs = qv::testing::FaultVfs::create();
    fill_for_crash(vfs);
    {
      auto db = connect::Database::open_on(vfs, kCrashPath, small_pool());
      ASSERT_TRUE(db);
      connect::Connection c = db->connect();
      if (p % 2 == 0) vfs->fail_write_after(k);
      else vfs->tear_write_after(k);
      vfs->set_sticky(true);
      (void)c.execute("VACUUM");
      vfs->power_cut();
    }
    vfs->clear_faults();
    auto db = connect::Database::open_on(vfs, kCrashPath, small_pool());
    ASSERT_TRUE(db) << db.error().to_string() << " (" << db.error().detail() << ")";
    connect::Connection c = db->connect();
    EXPECT_EQ(dump(c), expected);
    EXPECT_TRUE(c.execute("INSERT INTO t(b) VALUES ('later')"));
  }
}

// A kill at each point of a VACUUM: a read-only open refuses a journal that
// must be written back (never reading the half-written file) or reads the
// whole old or new file; a writable open then puts the old pages back and
// removes the rebuilt file, and reading only works again.
TEST(VacuumCrash, AReadOnlyOpenRefusesTheJournalOfAKilledVacuum) {
  auto vfs = qv::testing::RecordingVfs::create();
  const std::vector<std::string> expected = fill_for_crash(vfs);
  const std::size_t start = vfs->changes();
  {
    auto db = connect::Database::open_on(vfs, kCrashPath, small_pool());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->connect().execute("VACUUM"));
  }
  const std::vector<qv::testing::RecordingVfs::Change> journal = vfs->journal();
  OpenOptions reading = small_pool();
  reading.read_only = true;
  std::size_t refused = 0;
  const std::size_t stride = std::max<std::size_t>(1, (journal.size() - start) / 60);
  for (std::size_t at = start; at <= journal.size(); at += stride) {
    SCOPED_TRACE("killed at change " + std::to_string(at) + " of " + std::to_string(journal.size()));
    const auto files = qv::testing::files_after_crash(journal, at, qv::testing::Crash::Kill);
    // The refusal comes at the open or, where the open defers its reads, at
    // the first statement.
    {
      auto db = connect::Database::open_on(files, kCrashPath, reading);
      std::optional<connect::Connection> c;
      std::optional<DbError> refusal;
      if (!db) {
        refusal = db.error();
      } else {
        c.emplace(db->connect());
        if (auto first = c->query("SELECT 1 FROM t LIMIT 1"); !first) refusal = first.error();
      }
      if (refusal) {
        EXPECT_EQ(refusal->extended_code, code::kMisuse);
        EXPECT_NE(refusal->detail().find("a read only connection cannot replay it"), std::string::npos)
            << refusal->to_string() << " (" << refusal->detail() << ")";
        ++refused;
      } else {
        EXPECT_EQ(dump(*c), expected);
      }
    }
    for (const OpenOptions& options : {small_pool(), reading}) {
      auto db = connect::Database::open_on(files, kCrashPath, options);
      ASSERT_TRUE(db) << db.error().to_string();
      connect::Connection c = db->connect();
      EXPECT_EQ(dump(c), expected);
      // The writable open removed the rebuilt file the VACUUM left.
      for (const DbPath& path : files->inner()->paths()) EXPECT_EQ(path.bytes().find(".vacuum-"), std::string::npos) << path.bytes();
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace qv::engine
