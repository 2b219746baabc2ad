// PRAGMA where this engine answers on its own: the fixed lists, the cache
// size and its limit, the settings SQLite keeps elsewhere, the refusals,
// the column names known before a pragma runs, the header values kept by a
// transaction and folded into the file, and the read-only rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/outcomes.h"
#include "engine/pragma/pragma.h"
#include "engine/pragma/read_only.h"
#include "sql/binder.h"

namespace qv::engine {
namespace {

connect::Database memory_db() {
  auto db = connect::Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

// Copies one column out of each row, so the texts do not depend on the outcome afterwards. The
// cell's bytes are taken as they stand, with no conversion from numbers, so the caller must name a
// text column that every row has.
std::vector<std::string> column_texts(const Outcome& out, std::size_t column = 0) {
  std::vector<std::string> texts;
  for (const tree::OwnedRow& row : out.rows) {
    const tree::Datum d = row[column].view();
    texts.emplace_back(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
  }
  return texts;
}

std::int64_t single_integer(connect::Connection& c, const std::string& sql) {
  Result<Outcome> out = c.query(sql);
  // The streamed text is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
  // The test for success comes first, so the rows are looked at only when there is an outcome.
  if (!out || out->rows.size() != 1) {
    ADD_FAILURE() << sql << " answered no single row";
    return INT64_MIN;
  }
  return out->rows[0][0].view().as_integer();
}

TEST(Pragma, FixedLists) {
  connect::Database db = memory_db();
  connect::Connection c = db.connect();
  auto names = c.query("PRAGMA pragma_list");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->names, std::vector<std::string>{"name"});
  const std::vector<std::string> listed = column_texts(*names);
  ASSERT_EQ(listed.size(), 66u);
  EXPECT_EQ(listed.front(), "analysis_limit");
  EXPECT_EQ(listed.back(), "writable_schema");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "data_store_directory"), 0);

  auto modules = c.query("PRAGMA module_list");
  ASSERT_TRUE(modules);
  EXPECT_EQ(column_texts(*modules), (std::vector<std::string>{"bytecode", "completion", "dbstat", "sqlite_dbpage",
                                                              "sqlite_stmt", "tables_used"}));
  auto options = c.query("PRAGMA compile_options");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->names, std::vector<std::string>{"compile_options"});
  // Which options are listed is left open here; only an empty list would fail.
  EXPECT_FALSE(options->rows.empty());

  auto optimize = c.query("PRAGMA optimize");
  ASSERT_TRUE(optimize);
  EXPECT_EQ(optimize->names, std::vector<std::string>{"optimize"});
  EXPECT_TRUE(optimize->rows.empty());

  // A user function with a built-in's name and argument count takes its row.
  ASSERT_TRUE(c.create_scalar_function("MyFunc", 2, 0, [](auto) { return Value::null(); }));
  ASSERT_TRUE(c.create_scalar_function("abs", 1, 0, [](auto) { return Value::null(); }));
  auto functions = c.query("PRAGMA function_list");
  ASSERT_TRUE(functions);
  // Both counts must end at exactly one. Two rows for abs with one argument would mean the
  // built-in is still listed beside the user's function, and none would mean that neither is.
  std::size_t mine = 0, abs_rows = 0;
  for (const tree::OwnedRow& row : functions->rows) {
    const tree::Datum name = row[0].view();
    const std::string text(reinterpret_cast<const char*>(name.bytes().data()), name.bytes().size());
    // The function was registered as MyFunc, so finding it under this spelling shows that names
    // are listed in lower case.
    if (text == "myfunc") {
      ++mine;
      // As in SQLite's function_list, column 1 is the built-in flag and column 4 the argument
      // count: 0 marks a user function, and 2 is the count given at registration.
      EXPECT_EQ(row[1].view().as_integer(), 0);
      EXPECT_EQ(row[4].view().as_integer(), 2);
    }
    if (text == "abs" && row[4].view().as_integer() == 1) {
      ++abs_rows;
      EXPECT_EQ(row[1].view().as_integer(), 0);
    }
  }
  EXPECT_EQ(mine, 1u);
  EXPECT_EQ(abs_rows, 1u);

  auto collations = c.query("PRAGMA collation_list");
  ASSERT_TRUE(collations);
  // The name is in column 1, after the sequence number. The comparison covers the order as well as
  // the names.
  EXPECT_EQ(column_texts(*collations, 1), (std::vector<std::string>{"decimal", "BINARY", "NOCASE", "RTRIM", "uint"}));
}

TEST(Pragma, CacheSize) {
  engine::OpenOptions options;
  options.page_size = 8192;
  options.frames = 1000;
  auto db = connect::Database::open(":memory:", options);
  ASSERT_TRUE(db) << db.error().to_string();
  connect::Connection c = db->connect();
  // A negative size is in KiB. The pool opened with 1000 frames of 8192 bytes, which is 8192000
  // bytes or 8000 KiB, hence -8000.
  EXPECT_EQ(single_integer(c, "PRAGMA cache_size"), -8000);
  EXPECT_EQ(single_integer(c, "PRAGMA default_cache_size"), -8000);
  auto toobig = c.query("PRAGMA cache_size = 300000");
  ASSERT_FALSE(toobig);
  // The low byte of an extended code is the primary result code, so the check holds whatever
  // extended detail sits above it.
  EXPECT_EQ(toobig.error().extended_code & 0xFF, code::kTooBig);
  // The size in the message follows from the page size chosen above: 300000 frames of 8192 bytes
  // are 2457600000 bytes, or 2343.75 MiB, shown without the fraction.
  EXPECT_EQ(toobig.error().message(),
            "PRAGMA cache_size asks for 300000 pool frames, past the 262144 this build allows. A frame costs a page "
            "of memory plus its latch, so the request would have been about 2343 MiB.");
  // A refused request leaves the old size in force.
  EXPECT_EQ(single_integer(c, "PRAGMA cache_size"), -8000);
  ASSERT_TRUE(c.query("PRAGMA cache_size = -2000"));
  EXPECT_EQ(single_integer(c, "PRAGMA cache_size"), -2000);
  // 2000 KiB are 2048000 bytes, and divided by 8192 bytes a page that gives 250 frames.
  EXPECT_EQ(db->state().database().pool().budget(), 250u);
  ASSERT_TRUE(c.query("PRAGMA cache_size = 3000"));
  // A positive size counts frames directly. 3000 is more than the 1000 the pool opened with, so
  // the pool itself has to grow, not just its budget.
  EXPECT_EQ(db->state().database().pool().frame_total(), 3000u);
  ASSERT_TRUE(c.query("PRAGMA cache_size = 0"));
  // Zero does not empty the pool: the budget stops at one frame.
  EXPECT_EQ(db->state().database().pool().budget(), 1u);
}

TEST(Pragma, SettingsAndRefusals) {
  connect::Database db = memory_db();
  connect::Connection c = db.connect();
  struct Case {
    const char* sql;
    std::int64_t answer;
  };
  // The cases run in order on one connection. The hard heap limit is first set to 100, after which
  // neither 200 nor 0 moves it. Values past a setting's range come back cut to the limit, such as
  // 9999999999 to 2147418112 for mmap_size, and a negative soft limit reads 0. A page limit of 1
  // answers with the pages already in use, since the limit cannot fall below them.
  for (const Case& k : std::vector<Case>{
           {"PRAGMA hard_heap_limit = 100", 100}, {"PRAGMA hard_heap_limit = 200", 100},
           {"PRAGMA hard_heap_limit = 0", 100}, {"PRAGMA mmap_size = 9999999999", 2147418112},
           {"PRAGMA soft_heap_limit = -1", 0}, {"PRAGMA max_page_count = 10000000000", 4294967294},
           {"PRAGMA max_page_count = 1", static_cast<std::int64_t>(db.state().database().page_count())},
           {"PRAGMA data_version", 1}, {"PRAGMA busy_timeout", 5000}})
    EXPECT_EQ(single_integer(c, k.sql), k.answer) << k.sql;
  // Neither the number nor the unknown word is an error. Both answer no rows and leave 483 to be
  // read back, while off, set further down, reads back as 0.
  for (const char* set : {"PRAGMA cache_spill = 1000", "PRAGMA cache_spill = banana"}) {
    auto out = c.query(set);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->rows.empty());
    EXPECT_EQ(single_integer(c, "PRAGMA cache_spill"), 483) << set;
  }
  ASSERT_TRUE(c.query("PRAGMA cache_spill = off"));
  EXPECT_EQ(single_integer(c, "PRAGMA cache_spill"), 0);
  // A compatibility setting is the database's: another connection reads it.
  ASSERT_TRUE(c.query("PRAGMA count_changes = yes"));
  connect::Connection other = db.connect();
  EXPECT_EQ(single_integer(other, "PRAGMA count_changes"), 1);

  struct Refusal {
    const char* sql;
    std::int32_t code;
    const char* message;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"PRAGMA key = 'x'", code::kMisuse,
            "the key is given when the database is opened, not with PRAGMA key: pass --key-file, set QUORVANDEL_KEY, "
            "or use a driver's key option"},
           {"PRAGMA encoding = 'UTF-16le'", code::kMisuse, "this engine is UTF-8 only, and cannot be set to UTF-16le"},
           {"PRAGMA locking_mode = ' Shared '", code::kMisuse, "no such locking mode: shared; it is normal or exclusive"},
           {"PRAGMA temp.user_version", code::kMisuse, "that pragma names a database that is not attached"},
           {"PRAGMA temp.user_version = 3", code::kMisuse, "that pragma names a database that is not attached"},
       }) {
    auto out = c.query(r.sql);
    ASSERT_FALSE(out) << r.sql;
    EXPECT_EQ(out.error().extended_code & 0xFF, r.code) << r.sql;
    EXPECT_EQ(out.error().message(), r.message) << r.sql;
  }
  // An accepted mode gets the same trimming and lower-casing as a refused one, which is why it
  // reads back as exclusive.
  ASSERT_TRUE(c.query("PRAGMA locking_mode = ' EXCLUSIVE '"));
  auto mode = c.query("PRAGMA locking_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(column_texts(*mode), std::vector<std::string>{"exclusive"});
  // Asking for the encoding already in use is no error, whatever the case of the letters, and the
  // answer has the standard spelling.
  auto encoding = c.query("PRAGMA encoding = 'utf-8'");
  ASSERT_TRUE(encoding);
  EXPECT_EQ(column_texts(*encoding), std::vector<std::string>{"UTF-8"});

  // Inside a transaction: foreign_keys stays, synchronous is refused.
  ASSERT_TRUE(c.execute_batch("BEGIN"));
  ASSERT_TRUE(c.query("PRAGMA foreign_keys = on"));
  EXPECT_EQ(single_integer(c, "PRAGMA foreign_keys"), 0);
  auto level = c.query("PRAGMA synchronous = 1");
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().message(), "Safety level may not be changed inside a transaction");
  // The transaction has to end before synchronous is set again, or the next statement would be
  // refused as well.
  ASSERT_TRUE(c.execute_batch("COMMIT"));
  // synchronous = 7 keeps only its low bits' meaning: off.
  ASSERT_TRUE(c.query("PRAGMA synchronous = 7"));
  EXPECT_EQ(single_integer(c, "PRAGMA synchronous"), 0);
  EXPECT_EQ(db.state().storage().wal().synchronous(), wal::Synchronous::Off);

  // The mode of automatic vacuuming changes only while no table exists.
  ASSERT_TRUE(c.query("PRAGMA auto_vacuum = full"));
  EXPECT_EQ(single_integer(c, "PRAGMA auto_vacuum"), 1);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a)"));
  ASSERT_TRUE(c.query("PRAGMA auto_vacuum = incremental"));
  // The request for incremental succeeded as a statement, yet the mode still reads 1, which is
  // full; incremental would read 2.
  EXPECT_EQ(single_integer(c, "PRAGMA auto_vacuum"), 1);

  auto check = c.query("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->names, (std::vector<std::string>{"busy", "log", "checkpointed"}));
  ASSERT_EQ(check->rows.size(), 1u);
  EXPECT_EQ(check->rows[0][1].view().as_integer(), -1);  // the log of a database in memory is not folded
}

// The names a statement reports before it runs are the names its outcome carries.
TEST(Pragma, ColumnsKnownBeforeRunning) {
  connect::Database db = memory_db();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE)"));
  for (const char* sql :
       {"PRAGMA table_info(t)", "PRAGMA index_xinfo(sqlite_autoindex_t_1)", "PRAGMA busy_timeout = 10",
        "PRAGMA busy_timeout", "PRAGMA default_cache_size", "PRAGMA user_version = 3", "PRAGMA threads = 2",
        "PRAGMA fullfsync = 1", "PRAGMA fullfsync", "PRAGMA secure_delete = 1", "PRAGMA page_count = 9",
        "PRAGMA temp_store_directory", "PRAGMA temp_store_directory = 'x'", "PRAGMA journal_mode",
        "PRAGMA journal_mode = bogus", "PRAGMA wal_checkpoint", "PRAGMA case_sensitive_like", "PRAGMA unknown_one",
        "PRAGMA foreign_key_check", "PRAGMA max_page_count = 5", "PRAGMA shrink_memory"}) {
    auto statement = c.prepare(sql);
    ASSERT_TRUE(statement) << sql;
    const std::vector<std::string> before = statement->column_names();
    auto out = c.query(sql);
    ASSERT_TRUE(out) << sql << ": " << out.error().to_string();
    Result<Outcome> direct = [&] {
      auto& state = db.state();
      auto parsed = sql::parser::parse_next_statement(sql, 0, state.settings().limits);
      EXPECT_TRUE(parsed);
      sql::Binder binder(*state.catalog(), parsed->ast, state.registrations().authorizer());
      auto bound = binder.bind_statement(parsed->statement);
      EXPECT_TRUE(bound);
      const auto* p = bound->directive()->as<sql::BoundDirective::Pragma>();
      return pragma::run_pragma(state, p->name, p->argument, p->database);
    }();
    ASSERT_TRUE(direct) << sql;
    EXPECT_EQ(direct->names, before) << sql;
  }
}

// Expects one row of zeros for busy, log and checkpointed. A failed ASSERT leaves only this
// helper, so the calling test goes on.
void expect_empty_checkpoint(connect::Connection& c) {
  auto empty = c.query("PRAGMA wal_checkpoint");
  ASSERT_TRUE(empty) << empty.error().to_string();
  ASSERT_EQ(empty->rows.size(), 1u);
  for (std::size_t column = 0; column < 3; ++column)
    EXPECT_EQ(empty->rows[0][column].view().as_integer(), 0) << "column " << column;
}

TEST(Pragma, HeaderValuesFollowTheTransaction) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qv_pragma_versions";
  // Clears what an interrupted earlier run may have left, since an old file would bring its own
  // header values and table t.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "v.tvb").string();
  {
    // This block ends before the file is opened again below, so the connection and the database
    // are gone by then and the later reads come from a fresh open.
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    ASSERT_TRUE(c.query("PRAGMA user_version = 5"));
    // The rollback must undo both header values: user_version returns to the 5 set before BEGIN,
    // and application_id to its initial 0.
    ASSERT_TRUE(c.execute_batch("BEGIN; PRAGMA user_version = 9; PRAGMA application_id = 4; ROLLBACK"));
    EXPECT_EQ(single_integer(c, "PRAGMA user_version"), 5);
    EXPECT_EQ(single_integer(c, "PRAGMA application_id"), 0);
    // Here the header value shares its transaction with a schema change, and the commit must keep
    // it.
    ASSERT_TRUE(c.execute_batch("BEGIN; CREATE TABLE t(a); PRAGMA application_id = 12; COMMIT"));
    EXPECT_EQ(single_integer(c, "PRAGMA application_id"), 12);
    auto journal = c.query("PRAGMA journal_mode");
    ASSERT_TRUE(journal);
    EXPECT_EQ(column_texts(*journal), std::vector<std::string>{"wal"});
    // The fold reports the pages it had to write; TRUNCATE reports none.
    ASSERT_TRUE(c.execute_batch("INSERT INTO t VALUES(1)"));
    auto folded = c.query("PRAGMA wal_checkpoint");
    ASSERT_TRUE(folded) << folded.error().to_string();
    ASSERT_EQ(folded->rows.size(), 1u);
    EXPECT_EQ(folded->rows[0][0].view().as_integer(), 0);
    EXPECT_GE(folded->rows[0][1].view().as_integer(), 0);
    // The number of pages is left open, but the pages in the log and the pages folded must be
    // equal, meaning nothing was held back.
    EXPECT_EQ(folded->rows[0][1].view().as_integer(), folded->rows[0][2].view().as_integer());
    auto truncated = c.query("PRAGMA wal_checkpoint(truncate)");
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->rows[0][1].view().as_integer(), 0);
    // With nothing to fold, no page is reported, as SQLite answers over an empty log.
    for (int again = 0; again < 2; ++again) expect_empty_checkpoint(c);
    // Inside a transaction that wrote, the fold is refused.
    ASSERT_TRUE(c.execute_batch("BEGIN; INSERT INTO t VALUES(2)"));
    auto locked = c.query("PRAGMA wal_checkpoint");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().extended_code & 0xFF, code::kLocked);
    // This commit puts new work in the file after the last fold, so the reopened database below is
    // not simply repeating an old answer.
    ASSERT_TRUE(c.execute_batch("COMMIT"));
  }
  {
    auto db = connect::Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    connect::Connection c = db->connect();
    // Although a row was committed after the last fold, nothing is left to fold once the database
    // has been closed and opened again.
    expect_empty_checkpoint(c);
    EXPECT_EQ(single_integer(c, "PRAGMA user_version"), 5);
    EXPECT_EQ(single_integer(c, "PRAGMA application_id"), 12);
    auto list = c.query("PRAGMA database_list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->rows.size(), 1u);
    EXPECT_EQ(column_texts(*list, 2), std::vector<std::string>{path});
  }
  std::filesystem::remove_all(dir);
}

TEST(Pragma, ReadOnlyRules) {
  // The two answers are not opposites. BEGIN and COMMIT are not admitted, yet they do not count as
  // writing the file, so both columns are needed.
  struct Case {
    const char* sql;
    bool admitted;
    bool writes;
  };
  for (const Case& k : std::vector<Case>{
           {"PRAGMA cache_size = 100", true, false},
           {"PRAGMA main.busy_timeout(2000)", true, false},
           {"PRAGMA user_version = 3", false, true},
           {"PRAGMA journal_mode = delete", false, true},
           {"PRAGMA user_version", true, false},
           {"PRAGMA journal_mode", true, false},
           {"PRAGMA wal_checkpoint", false, true},
           {"pragma optimize", false, true},
           {"  pragma    TABLE_INFO ( t )", true, false},
           {"PRAGMA", false, true},
           {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false, true},
           {"WITH x AS (SELECT 1) SELECT * FROM x", true, false},
           {"BEGIN", false, false},
           {"COMMIT", false, false},
           {"", true, false},
           {"; SELECT 1", true, false},
           {"CREATE TABLE t(a)", false, true},
       }) {
    EXPECT_EQ(readonly::admits(k.sql), k.admitted) << k.sql;
    EXPECT_EQ(readonly::writes_the_file(k.sql), k.writes) << k.sql;
  }
}

// integrity_check and quick_check from SQL: "ok" on a sound file, one table
// or a fault count as the argument, an unknown table refused.
TEST(Pragma, IntegrityChecksRunFromSql) {
  connect::Database db = memory_db();
  connect::Connection c = db.connect();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a UNIQUE, b); CREATE INDEX tb ON t(b);"
                              "INSERT INTO t VALUES(1, 'x'), (2, 'y');"));
  // The argument is either a number, the fault count, or a table name. The last entry finds t
  // through T, so the name is matched without regard to case.
  for (const char* sql : {"PRAGMA integrity_check", "PRAGMA quick_check", "PRAGMA integrity_check(5)",
                          "PRAGMA integrity_check(t)", "PRAGMA main.quick_check(T)"}) {
    auto out = c.query(sql);
    ASSERT_TRUE(out) << sql << ": " << out.error().to_string();
    EXPECT_EQ(column_texts(*out), std::vector<std::string>{"ok"}) << sql;
    EXPECT_EQ(out->names.size(), 1u);
  }
  auto missing = c.query("PRAGMA integrity_check(nosuch)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::string(missing.error().message()), "no such table: nosuch");
}

}  // namespace
}  // namespace qv::engine
