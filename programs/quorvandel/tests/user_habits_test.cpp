// What a person used to sqlite3 tries first: reals shown as sqlite3 shows
// them, scripts with their own transactions and several SELECTs, the
// changes of a write, a backup that keeps a file it would destroy, exit
// statuses as --help states them, offsets into the text the person wrote,
// and --help marking the commands that are not built.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace qv::front::testing {
namespace {

// Both tests that run this program assert that it exits with 0, and neither skips when it is
// absent, so it has to be installed at this path.
const std::string kSqlite3 = "/usr/bin/sqlite3";

// A final newline adds no element: "v\n-\n1\n" gives three lines. Blank lines inside the text stay
// as empty strings, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads in binary so the bytes compare exactly. A file that cannot be opened reads as an empty
// string, so comparing with known non-empty text also catches a deleted file.
std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UserHabits, RealsAreShownAsSqlite3ShowsThem) {
  ScratchDir dir;
  // The edges of printing a double: 1e308 * 10 passes the largest double and becomes infinity,
  // while 1e300 * 10 stays finite; 1.0 / 3 has no exact decimal form; 1.0 and 100.0 must still
  // look like reals; -0.0 tests the sign of zero.
  const char* const values[] = {"1e300 * 10", "1e308 * 10", "-1e308 * 10", "0.1",    "1.0",    "100.0",
                                "1e15",       "1e14",       "1.5e-7",      "-2.5e-300", "123456789.123456789",
                                "1.0 / 3",    "2e20",       "0.0",         "-0.0"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The value goes in as SQL text, so each program parses and computes it itself instead of
    // receiving a finished double.
    const std::string sql = std::string("SELECT ") + value + " AS v";
    const Finished ours = run_quorvandel({"query", sql}, dir);
    ASSERT_EQ(ours.status, 0) << ours.err;
    Launch theirs_launch;
    theirs_launch.program = kSqlite3;
    theirs_launch.args = {":memory:", sql};
    const Finished theirs = run(theirs_launch);
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    const std::vector<std::string> shown = lines_of(ours.out);
    ASSERT_EQ(shown.size(), 3u) << ours.out;  // header, dashes, the value
    EXPECT_EQ(shown[2], lines_of(theirs.out).at(0));
  }
}

TEST(UserHabits, BatchRunsADumpShapedScriptAndShowsEverySelect) {
  ScratchDir dir;
  ASSERT_EQ(run_quorvandel({"create", "t.qv"}, dir).status, 0);
  const Finished dumped = run_quorvandel(
      {"--db", "t.qv", "batch", "BEGIN TRANSACTION; CREATE TABLE t(a); INSERT INTO t VALUES (1), (2); COMMIT;"}, dir);
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  // The count covers the whole script: the one INSERT adds two rows, and the other statements add
  // nothing.
  EXPECT_EQ(dumped.out, "ok. 2 rows changed.\n");
  const Finished shown = run_quorvandel({"--db", "t.qv", "batch", "SELECT 41 AS a; SELECT count(*) AS n FROM t"}, dir);
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The rule under a header is as wide as the widest cell: two dashes for 41, one for 2. A blank
  // line parts the results, and a single count closes the batch. The n of 2 also shows that the
  // first script's COMMIT lasted.
  EXPECT_EQ(shown.out, "a\n--\n41\n\nn\n-\n2\nok. 0 rows changed.\n");
  // A script that fails part way leaves nothing of its own transaction.
  const Finished failed = run_quorvandel({"--db", "t.qv", "batch", "INSERT INTO t VALUES (3); SELECT * FROM nowhere"}, dir);
  EXPECT_EQ(failed.status, 1);
  // Still the 2 rows of the first script; 3 would mean the valid INSERT was kept although the
  // SELECT after it failed.
  EXPECT_EQ(run_quorvandel({"--db", "t.qv", "query", "SELECT count(*) AS n FROM t"}, dir).out, "n\n-\n2\n");
}

TEST(UserHabits, AWriteThroughQuerySaysWhatChanged) {
  ScratchDir dir;
  ASSERT_EQ(run_quorvandel({"create", "t.qv"}, dir).status, 0);
  ASSERT_EQ(run_quorvandel({"--db", "t.qv", "exec", "CREATE TABLE t(a)"}, dir).status, 0);
  // The whole output is compared, so an empty result table printed beside the count would fail
  // too.
  EXPECT_EQ(run_quorvandel({"--db", "t.qv", "query", "INSERT INTO t VALUES (1), (2)"}, dir).out,
            "ok. 2 rows changed.\n");
}

TEST(UserHabits, BackupKeepsAFileThatIsNotADatabaseUnlessForced) {
  ScratchDir dir;
  ASSERT_EQ(run_quorvandel({"create", "t.qv"}, dir).status, 0);
  ASSERT_EQ(run_quorvandel({"--db", "t.qv", "exec", "CREATE TABLE t(a)"}, dir).status, 0);
  dir.write("notes.txt", "keep me\n");
  const Finished refused = run_quorvandel({"--db", "t.qv", "backup", "notes.txt"}, dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  // The status alone would not show a file emptied before the refusal, so the content is checked
  // as well.
  EXPECT_EQ(whole_file(dir.file("notes.txt")), "keep me\n");
  // An earlier backup is a database: it is written over as before.
  EXPECT_EQ(run_quorvandel({"--db", "t.qv", "backup", "copy.qv"}, dir).status, 0);
  // This second run is the one that meets an existing database, and it must pass without --force.
  EXPECT_EQ(run_quorvandel({"--db", "t.qv", "backup", "copy.qv"}, dir).status, 0);
  EXPECT_EQ(run_quorvandel({"--db", "t.qv", "backup", "notes.txt", "--force"}, dir).status, 0);
  // Opening notes.txt as a database and finding the empty table t proves that the forced backup
  // replaced the text.
  EXPECT_EQ(run_quorvandel({"--db", "notes.txt", "query", "SELECT count(*) AS n FROM t"}, dir).out, "n\n-\n0\n");
}

TEST(UserHabits, ExitStatusesAndOffsetsAreThoseTheHelpAndTheTextGive) {
  ScratchDir dir;
  const Finished missing = run_quorvandel({"query"}, dir);
  EXPECT_EQ(missing.status, 2);  // "2 bad command line"
  const Finished explained = run_quorvandel({"explain", "SELEC 1"}, dir);
  EXPECT_EQ(explained.status, 1);
  // Byte 0 is the S of SELEC as typed. Counted in a text with "EXPLAIN " put before it, the same
  // error would be at byte 8.
  EXPECT_NE(explained.err.find("at byte 0 of the statement"), std::string::npos) << explained.err;
}

TEST(UserHabits, ErrorsSayTheirClassOnceAndNothingOfTheSqlACommandBuilt) {
  ScratchDir dir;
  dir.write("key.txt", "a passphrase\n");
  ASSERT_EQ(run_quorvandel({"--key-file", "key.txt", "create", "e.qv"}, dir).status, 0);
  // The same database, now opened without the key file that created it.
  const Finished keyless = run_quorvandel({"--db", "e.qv", "query", "SELECT 1"}, dir);
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.err.rfind("Error [invalid_state]: ", 0), 0u) << keyless.err;  // a key is missing, nothing is damaged
  const std::string said = "this database is encrypted";
  const std::size_t first = keyless.err.find(said);
  EXPECT_NE(first, std::string::npos) << keyless.err;
  // Searching again from one past the first match finds a repeat. If the first search found
  // nothing, first + 1 wraps to 0 and this check passes, leaving the one above to report the
  // failure.
  EXPECT_EQ(keyless.err.find(said, first + 1), std::string::npos) << keyless.err;

  ASSERT_EQ(run_quorvandel({"create", "t.qv"}, dir).status, 0);
  ASSERT_EQ(run_quorvandel({"--db", "t.qv", "exec", "CREATE TABLE plain(a)"}, dir).status, 0);
  const Finished searched = run_quorvandel({"--db", "t.qv", "search", "word", "--table", "plain"}, dir);
  EXPECT_EQ(searched.status, 1);
  // The table exists, so the error must be about its kind. Comparing the full text keeps out any
  // SQL the command ran for the search.
  EXPECT_EQ(searched.err, "Error [not_found]: 'plain' is not a full-text table, so it cannot be searched; "
                          "'describe plain' shows what it is.\n");
}

TEST(UserHabits, ASqliteFileIsRefusedForWhatItIsNotAsSyntax) {
  ScratchDir dir;
  // A query without --db succeeds, so the refusal below comes from the file and not from the
  // statement.
  ASSERT_EQ(run_quorvandel({"query", "SELECT 1"}, dir).status, 0);
  // The braces fill Launch by position, so moving or inserting a field there changes what these
  // values mean.
  const Finished made = run(Launch{kSqlite3, {dir.file("s.db"), "CREATE TABLE t(a); INSERT INTO t VALUES (1);"}, {}, {},
                                   dir.path().string(), "", false, false});
  ASSERT_EQ(made.status, 0) << made.err;
  const Finished refused = run_quorvandel({"--db", "s.db", "query", "SELECT 1"}, dir);
  EXPECT_EQ(refused.status, 3);  // the engine does not read that format: it migrates it
  EXPECT_TRUE(refused.err.starts_with("Error [unsupported]: could not open \"s.db\": ")) << refused.err;
  EXPECT_NE(refused.err.find("this is a SQLite database"), std::string::npos) << refused.err;
}

// The help text is the test's data: each marked line gives a command to run, so a command that
// gets built while its mark stays fails here.
TEST(UserHabits, HelpMarksTheCommandsThatAreNotBuilt) {
  ScratchDir dir;
  const Finished help = run_quorvandel({"--help"}, dir);
  ASSERT_EQ(help.status, 0);
  for (const std::string& line : lines_of(help.out)) {
    if (line.find("(not built yet)") == std::string::npos) continue;
    std::istringstream words(line);
    std::string name;
    // Extraction skips the indentation, so this takes the line's first word, the command name.
    words >> name;
    SCOPED_TRACE(name);
    if (name == "mcp") continue;  // it would serve standard input
    const Finished ran = run_quorvandel({name}, dir);
    EXPECT_EQ(ran.status, 3) << ran.err;
  }
  const Finished built = run_quorvandel({"query", "SELECT 1"}, dir);
  EXPECT_EQ(built.status, 0);
  // The padding is part of the searched text and has to follow the width of the help's name
  // column.
  EXPECT_EQ(help.out.find("query             (not built yet)"), std::string::npos);
  EXPECT_EQ(help.out.find("mcp               (not built yet)"), std::string::npos);
}

}  // namespace
}  // namespace qv::front::testing
