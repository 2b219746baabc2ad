// Dumps between this shell and SQLite: the SQLite 3.53.2 oracle runs a dump
// of ours, and the script of .recover, and holds the same rows; a dump the
// sqlite3 program wrote of a SQLite file, read by this shell, gives that
// file's rows. And a `run` of an endless query ends on its time budget or on
// a cancel from another thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/testing/sqlite_oracle.h"
#include "cli/handlers.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"
#include "value/testing/oracle_cell.h"

namespace qv::cli {
namespace {

using testing::TempDir;

using oracle::cell_of;

// Converts the shell's values to the oracle's cell type, so that rows from both engines compare
// with ==. A failed query is recorded as a test failure and gives no rows, which lets the caller's
// loop go on to its next query.
std::vector<oracle::Row> our_rows(Shell& shell, std::string_view sql) {
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows(sql);
  EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
  std::vector<oracle::Row> out;
  if (!rows) return out;
  for (const std::vector<Value>& row : rows->rows) {
    oracle::Row cells;
    for (const Value& value : row) cells.push_back(cell_of(value));
    out.push_back(std::move(cells));
  }
  return out;
}

std::vector<oracle::Row> oracle_rows(oracle::Database& db, std::string_view sql) {
  oracle::QueryResult result = db.query(sql);
  EXPECT_TRUE(result.status.ok()) << sql << ": " << result.status;
  return result.rows;
}

// Run against both engines. The ORDER BY clauses keep row order out of the comparison, the query
// on vv shows that the view works, and "sql IS NOT NULL" leaves out automatic indexes, which have
// no SQL text.
constexpr std::string_view kQueries[] = {
    "SELECT x FROM v ORDER BY rowid",        "SELECT k, w FROM s ORDER BY k", "SELECT k, n FROM w ORDER BY k",
    "SELECT name, seq FROM sqlite_sequence", "SELECT count(*), sum(length(x)) FROM vv",
    "SELECT name, tbl_name FROM sqlite_schema WHERE type IN ('index', 'view', 'trigger') AND sql IS NOT NULL ORDER BY name",
};

TEST(DumpInterchange, TheOracleReadsOurDump) {
  Shell shell = std::move(*Shell::open(":memory:", false));
  // Besides the number, blob and text extremes, this deletes the highest key of s, so the sequence
  // (3) is ahead of the rows (1 and 2). The last table has a space and a quote in its name, which
  // the dump must quote again.
  ASSERT_FALSE(shell.execute_batch(
      "CREATE TABLE v(x); INSERT INTO v VALUES(9e999),(-9e999),(-0.0),(9223372036854775807),"
      "(-9223372036854775808),(X''),(X'00ff10'),('a\nb'),('q''\"'),(char(1,9,13)),(NULL),(0.1),(1e300),(-2.5e-300);"
      "CREATE TABLE s(k INTEGER PRIMARY KEY AUTOINCREMENT, w); INSERT INTO s(w) VALUES(1),(2),(3); DELETE FROM s WHERE k = 3;"
      "CREATE TABLE w(k TEXT PRIMARY KEY, n) WITHOUT ROWID; INSERT INTO w VALUES('b',1),('a',2);"
      "CREATE TABLE \"odd \"\"name\"(y); INSERT INTO \"odd \"\"name\" VALUES('z');"
      "CREATE INDEX vx ON v(x); CREATE VIEW vv AS SELECT x FROM v;"
      "CREATE TRIGGER tr AFTER INSERT ON w BEGIN INSERT INTO s(w) VALUES(new.n); END; ANALYZE"));
  const std::string script = shell.run_captured(".dump");
  ASSERT_FALSE(shell.failed) << script;
  oracle::Database sqlite;
  ASSERT_TRUE(sqlite.execute(script).ok()) << sqlite.execute(script);
  for (std::string_view query : kQueries) EXPECT_EQ(oracle_rows(sqlite, query), our_rows(shell, query)) << query;
  EXPECT_EQ(oracle_rows(sqlite, "SELECT y FROM \"odd \"\"name\""), our_rows(shell, "SELECT y FROM \"odd \"\"name\""));
  // Only the table and index names are compared, not the statistics, which each engine may word in
  // its own way.
  EXPECT_EQ(oracle_rows(sqlite, "SELECT tbl, idx FROM sqlite_stat1 ORDER BY 1, 2"),
            our_rows(shell, "SELECT tbl, idx FROM sqlite_stat1 ORDER BY 1, 2"));
  // .recover's script likewise, after its first line (a dot-command of the shell).
  const std::string recovered = shell.run_captured(".recover");
  ASSERT_TRUE(recovered.starts_with(".dbconfig defensive off\n")) << recovered;
  oracle::Database from_recover;
  // The first line is a dot-command that the SQLite library cannot run, so the script is passed on
  // from just after the first line feed.
  const oracle::Status ran = from_recover.execute(recovered.substr(recovered.find('\n') + 1));
  ASSERT_TRUE(ran.ok()) << ran;
  for (std::string_view query : kQueries) {
    if (query.contains("sqlite_sequence")) continue;
    EXPECT_EQ(oracle_rows(from_recover, query), our_rows(shell, query)) << query;
  }
}

// Collects the program's whole standard output, reading until fread returns 0. If the pipe cannot
// be opened the result is empty; a non-zero exit status is recorded as a test failure.
std::string program_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// sqlite3 3.40 writes an infinite real as Inf, which reads back as a column
// name, and -0.0 as 0.0, so its file holds neither.
TEST(DumpInterchange, Sqlite3sDumpReadsBackHere) {
  const TempDir dir;
  const std::string file = dir.file("theirs.db");
  {
    // The inner block closes this connection before the sqlite3 program opens the file.
    oracle::Database sqlite(file);
    ASSERT_TRUE(sqlite.execute(
        "CREATE TABLE v(x); INSERT INTO v VALUES(9223372036854775807),(-9223372036854775808),(X''),"
        "(X'00ff10'),('a' || char(10) || 'b'),('q''\"'),(char(1,9,13)),(NULL),(0.1),(1e300),(-2.5e-300);"
        "CREATE TABLE s(k INTEGER PRIMARY KEY AUTOINCREMENT, w); INSERT INTO s(w) VALUES(1),(2),(3); DELETE FROM s WHERE k = 3;"
        "CREATE TABLE w(k TEXT PRIMARY KEY, n) WITHOUT ROWID; INSERT INTO w VALUES('b',1),('a',2);"
        "CREATE INDEX vx ON v(x); CREATE VIEW vv AS SELECT x FROM v;"
        "CREATE TRIGGER tr AFTER INSERT ON w BEGIN INSERT INTO s(w) VALUES(new.n); END;")
                    .ok());
  }
  const std::string script = program_output("/usr/bin/sqlite3 " + file + " .dump");
  // Guards the checks below: an empty script would also replay without output or failure.
  ASSERT_NE(script.find("CREATE TABLE v(x);"), std::string::npos) << script;
  Shell shell = std::move(*Shell::open(":memory:", false));
  EXPECT_EQ(shell.run_captured(script), "");
  EXPECT_FALSE(shell.failed);
  // The file is opened again so that the oracle reads the original rows, not a copy that went
  // through the dump.
  oracle::Database sqlite(file);
  for (std::string_view query : kQueries) EXPECT_EQ(our_rows(shell, query), oracle_rows(sqlite, query)) << query;
}

TEST(RunCommand, AnEndlessQueryEndsOnItsBudgetOrACancel) {
  // The recursion has no end condition and count(*) gives its row only after the last input, so
  // the query can stop only by being interrupted.
  constexpr std::string_view kEndless =
      "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r;";
  Shell shell = std::move(*Shell::open(":memory:", false));
  const CommandSpec& run = *find_command("run");
  shell.budget_settings.timeout = std::chrono::seconds(1);
  CommandResult timed = run_step(run, shell, {{"input", Json::text(std::string(kEndless))}});
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ErrorKind::Interrupted) << timed.error().to_text();

  // With the time budget removed, only the cancel flag can end the second run.
  shell.budget_settings.timeout.reset();
  // The lambda keeps its own copy of the flag pointer and sets the flag after 300 ms, while the
  // query is running on the main thread.
  std::thread canceller([flag = shell.cancel_flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  CommandResult cancelled = run_step(run, shell, {{"input", Json::text("SELECT 1;\n" + std::string(kEndless))}});
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Interrupted) << cancelled.error().to_text();
  // The shell goes on afterwards.
  CommandResult after = run_step(run, shell, {{"input", Json::text("SELECT 2;")}});
  // The test never resets the flag itself, so this passes only if a cancel does not carry over to
  // the next command.
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "2");
}

}  // namespace
}  // namespace qv::cli
