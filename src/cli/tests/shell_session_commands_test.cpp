// The connection and configuration commands (.connection, .dbconfig,
// .imposter, .nonce, .progress, .auth), the inspection commands (.dbinfo,
// .dbtotxt, .intck, .filectrl, .vfslist), .testcase and .check, .recover,
// .limit, .selftest and .lint, each by its cases.
#include <gtest/gtest.h>

#include "base/limits.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

using testing::TempDir;

// Runs shell commands as text and compares the captured output, mostly through tables of input and
// expected output. The fixture gives each test a new in-memory shell, and the cases of a table run
// on it in order, so many cases depend on what earlier ones left behind. Where a command also
// changes the shell's own fields or the engine, the test reads those after the run. Commands that
// need a file or a second database open further shells of their own.
struct Case {
  std::string_view input;
  std::string output;
};

class SessionCommands : public ::testing::Test {
 protected:
  Shell shell = std::move(*Shell::open(":memory:", false));
  std::string run(std::string_view text) { return shell.run_captured(text); }
  // Cases share one shell and are not independent: moving or removing one can change the output of
  // those after it. A failure does not stop the loop and names its input.
  void expect_cases(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.input), c.output) << c.input;
  }
};

TEST_F(SessionCommands, ConnectionSlots) {
  // Slot numbers out of range, words, and closing the active or an unopened slot print nothing and
  // change nothing, as the second case shows. Choosing slot 2 opens a new in-memory database
  // there, and it can be closed once slot 0 is active again.
  const Case cases[] = {
      {".connection 7\n.connection abc\n.connection close 0\n.connection close 5\n.connection +", ""},
      {".connection", "ACTIVE 0: (memory)\n"},
      {".connection 2\n.connection", "       0: (memory)\nACTIVE 2: (memory)\n"},
      // Each slot is a database of its own.
      {"CREATE TABLE only2(x);\n.connection 0\nSELECT count(*) FROM sqlite_schema;\n.connection 2\n"
       "SELECT name FROM sqlite_schema;",
       "0\nonly2\n"},
      {".connection close 2\n.connection", "ACTIVE 0: (memory)\n"},
  };
  expect_cases(cases);
}

TEST_F(SessionCommands, DbconfigAuthImposterNonceProgress) {
  const std::string listing = run(".dbconfig");
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 22);
  EXPECT_TRUE(listing.starts_with("      attach_create on\n")) << listing;
  const Case cases[] = {
      {".dbconfig DEFENSIVE off", "          defensive off\n"},
      {".dbconfig defensive", "          defensive off\n"},
      {".dbconfig enable_fkey on\n.dbconfig enable_fkey", "        enable_fkey on\n        enable_fkey on\n"},
      {"PRAGMA foreign_keys", "1\n"},
      {".dbconfig load_extension on", "     load_extension on\n"},
      {".dbconfig load_extension off", "Error: this build cannot change dbconfig load_extension\n"},
      {".dbconfig fp_digits 17", "Error: this build cannot change dbconfig fp_digits\n"},
      {"SELECT 1;\n\n.dbconfig nosuch x",
       "1\nline 3: .dbconfig nosuch x\nline 3:           ^--- unknown dbconfig\n"
       "line 3: Enter \".dbconfig\" with no arguments for a list\n"},
      {".auth", "Usage: .auth ON|OFF\n"},
      {".imposter ix", "Usage: .imposter INDEX IMPOSTER\n       .imposter off\n"},
      {".imposter", "Usage: .imposter INDEX IMPOSTER\n       .imposter off\n"},
      {".imposter nosuch imp", "no such index: \"nosuch\"\n"},
      {".imposter OFF", ""},
      {".nonce", "Usage: .nonce NONCE\n"},
      {".nonce abc", ""},
  };
  expect_cases(cases);
  EXPECT_EQ(shell.nonce, "abc");
  EXPECT_FALSE(shell.defensive);
  // The index is created after the table of cases, and .imposter then answers with the CREATE
  // TABLE text instead of a message about a missing index.
  run("CREATE TABLE t(a, b); CREATE INDEX tb ON t(b); INSERT INTO t VALUES (1, 'x')");
  EXPECT_NE(run(".imposter tb imp").find("CREATE TABLE"), std::string::npos);
  // This reference serves all the checks below, so the commands must change the settings in place
  // and not replace the object.
  ProgressSettings& progress = *shell.progress;
  EXPECT_EQ(run(".progress 100 --limit 5"), "");
  EXPECT_EQ(progress.every, 100u);
  EXPECT_EQ(progress.limit, 5u);
  EXPECT_EQ(run(".progress --once"), "");
  EXPECT_TRUE(progress.once);
  // Giving no count sets it back to 0; the earlier 100 is not kept.
  EXPECT_EQ(progress.every, 0u);
  run(".progress 7");
  EXPECT_EQ(run(".progress 10 x"), "Error: unknown option: \"x\"\n");
  // The bad option refuses the whole command: the 10 read before it is not applied, and the
  // earlier 7 stays.
  EXPECT_EQ(progress.every, 7u);
  // --limit waits for its number on the next line.
  run(".progress --limit\n.progress 9");
  // The 9 is taken as the awaited limit and not as a new count, which is why the count is 0.
  EXPECT_EQ(progress.limit, 9u);
  EXPECT_EQ(progress.every, 0u);
  run(".progress --reset");
  EXPECT_FALSE(progress.once);
  EXPECT_EQ(progress.limit, 0u);
}

TEST_F(SessionCommands, InspectionOfTheDatabase) {
  const std::string info = run(".dbinfo");
  EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 22);
  for (std::string_view line : {"number of tables:    0\n", "number of views:     0\n", "schema size:         0\n",
                                "text encoding:       1 (utf8)\n", "software version:    3053004\n"})
    EXPECT_NE(info.find(line), std::string::npos) << line;
  // Just the label is looked for here, so the test does not depend on the number after it.
  EXPECT_NE(info.find("\ndata version         "), std::string::npos);
  // The dump reads the database from its file, and an in-memory one has none.
  EXPECT_EQ(run(".dbtotxt"), "Error: cannot read \":memory:\"\n");
  run("CREATE TABLE t(a); CREATE INDEX ta ON t(a); CREATE TABLE u(b)");
  EXPECT_EQ(run(".intck"), "4 steps, 0 errors\n");
  // The two tables are counted; the index created with them is not.
  EXPECT_EQ(run(".dbinfo").find("number of tables:    2\n") != std::string::npos, true);
  const Case cases[] = {
      {".filectrl PSOW", "1\n"},
      {".filectrl reserve_bytes", "0\n"},
      {".filectrl chunk_size 10\n.filectrl lock_timeout 5", ""},
      {".filectrl has_moved", "1\n"},
      {".filectrl nonsense", "Error: unknown file-control: nonsense\nUse \".filectrl --help\" for help\n"},
      {".vfslist",
       "vfs.zName      = \"unix\"  <--- CURRENT\nvfs.iVersion   = 3\nvfs.szOsFile   = 4\nvfs.mxPathname = 32768\n" +
           std::string(35, '-') + "\nvfs.zName      = \"memdb\"\nvfs.iVersion   = 3\nvfs.szOsFile   = 24\n"
                                  "vfs.mxPathname = 32768\n"},
  };
  expect_cases(cases);
  EXPECT_EQ(std::count_if(cases[0].output.begin(), cases[0].output.end(), [](char c) { return c == '\n'; }), 1);
  // The heading is 24 characters and a line feed, hence 25; the list below it is left unchecked.
  EXPECT_EQ(run(".filectrl").substr(0, 25), "Available file-controls:\n");
  // The rest of the temporary name is not fixed, so the check looks for one part of it.
  EXPECT_NE(run(".filectrl tempfilename").find("quorvandel_"), std::string::npos);
}

TEST(DbToTxt, PagesOfZerosAndShortPieces) {
  const TempDir dir;
  const std::string path = dir.file("f.tvb");
  {
    // The inner block destroys this shell, and with it its connection, before the second one opens
    // the same file.
    Shell maker = std::move(*Shell::open(path, false));
    maker.run_captured("CREATE TABLE t(x); INSERT INTO t VALUES ('hello')");
  }
  Shell shell = std::move(*Shell::open(path, false));
  const std::string text = shell.run_captured(".dbtotxt");
  EXPECT_TRUE(text.starts_with("| size ")) << text;
  // The dump names the file without its directory, so the text does not depend on where the
  // temporary directory lies.
  EXPECT_NE(text.find(" filename f.tvb\n| page 1 offset 0\n|      0: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("| end f.tvb\n"));
  // Every data line holds 16 bytes in hexadecimal and as characters.
  for (std::size_t at = text.find("\n|   "); at != std::string::npos; at = text.find("\n|   ", at + 1)) {
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    // That is 76 characters: a 9-character offset field ending in its colon, 16 bytes as a blank
    // and two digits each, a gap of 3, and 16 characters.
    EXPECT_EQ(line.size(), 9u + 16 * 3 + 3 + 16) << line;
  }
}

TEST_F(SessionCommands, TestcaseAndCheck) {
  // Line feeds at the end of the output are ignored, so "x" matches x followed by two empty lines,
  // but one inside it must match: 1 and 2 on separate lines differ from "1 2". A check also ends
  // its testcase, so a second .check finds none active.
  const Case cases[] = {
      {".testcase t1\nSELECT 1;\n.check 1", ""},
      {".testcase t2\nSELECT 1;\nSELECT 2;\n.check 1 2",
       "<stdin>:4: .check failed for testcase t2\nExpected: [1 2]\nGot:      [1\n2]\n"},
      {".check", "line 1: .check\nline 1:  ^--- no .testcase is active\n"},
      {"\n\n.testcase a\n.check\n.check x y",
       "line 5: .check x y\nline 5:  ^--- no .testcase is active\n"},
      {".testcase e\n.print x\n.print\n.print\n.check x", ""},
      // Error lines are not collected.
      {".testcase f\nSELECT nosuch;\n.check", "Parse error near line 2: no such column: nosuch\n  SELECT nosuch;\n"
                                               "         ^--- error here\n"},
  };
  expect_cases(cases);
  // The five are t1, t2, a, e and f; a .check without an active testcase is not counted. The one
  // failure is t2.
  EXPECT_EQ(shell.checks_run, 5u);
  EXPECT_EQ(shell.checks_failed, 1u);
}

TEST_F(SessionCommands, RecoverScript) {
  constexpr std::string_view kPreamble =
      ".dbconfig defensive off\nBEGIN;\nPRAGMA writable_schema = on;\nPRAGMA foreign_keys = off;\n"
      "PRAGMA encoding = 'UTF-8';\n";
  const std::string empty = run(".recover");
  EXPECT_TRUE(empty.starts_with(kPreamble)) << empty;
  // Five opening lines, three closing lines checked next, and three more between them.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 11);
  EXPECT_TRUE(empty.ends_with("PRAGMA application_id = '0';\nPRAGMA writable_schema = off;\nCOMMIT;\n"));
  EXPECT_EQ(run(".recover --freelist-corrupt"), "Error: unknown option \"--freelist-corrupt\" on \".recover\"\n");
  run("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x'), (NULL, X'00'); CREATE VIEW v AS SELECT a FROM t;"
      "CREATE TABLE e(z); CREATE INDEX ta ON t(a); CREATE TABLE \"it's\"(q); INSERT INTO \"it's\" VALUES ('o''k')");
  const std::string script = run(".recover");
  // Each table is followed by its rows, and the index and view come after all tables, although the
  // view was created before table e. A table without rows gets just its CREATE line, and a quote
  // inside a name is doubled in the INSERT.
  EXPECT_NE(script.find("CREATE TABLE t(a, b);\nINSERT OR IGNORE INTO 't'('a', 'b') VALUES (1, 'x');\n"
                        "INSERT OR IGNORE INTO 't'('a', 'b') VALUES (NULL, X'00');\nCREATE TABLE e(z);\n"
                        "CREATE TABLE \"it's\"(q);\nINSERT OR IGNORE INTO 'it''s'('q') VALUES ('o''k');\n"
                        "CREATE INDEX ta ON t(a);\nCREATE VIEW v AS SELECT a FROM t;\n"),
            std::string::npos)
      << script;
  // The script rebuilds the rows in an empty database.
  Shell copy = std::move(*Shell::open(":memory:", false));
  // The search text leaves out the first letter, so it finds both "Error" and "error". The script
  // opens with a dot command, so it has to be run through a shell and not by the engine alone.
  EXPECT_EQ(copy.run_captured(script).find("rror"), std::string::npos);
  EXPECT_EQ(copy.run_captured("SELECT quote(a), quote(b) FROM t; SELECT * FROM \"it's\"; SELECT count(*) FROM v"),
            "1|'x'\nNULL|X'00'\no'k\n2\n");
}

TEST_F(SessionCommands, Limits) {
  const std::string all = run(".limit");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 13);
  EXPECT_TRUE(all.starts_with(std::string(14, ' ') + "length ")) << all;
  // The starting line is kept, so that the case with -5 can show that a negative value changes
  // nothing, without the test naming the default.
  const std::string length = all.substr(0, all.find('\n') + 1);
  // A name may be shortened while it fits a single limit: like is enough, but c fits several. A
  // value above the hard maximum is cut down to it and not refused, as with 100000 for attached.
  const Case cases[] = {
      {".limit LIKE 77", " like_pattern_length 77\n"},
      {".limits like", " like_pattern_length 77\n"},
      {".limit c", "ambiguous limit: \"c\"\n"},
      {".limit x", "unknown limit: \"x\"\nenter \".limits\" with no arguments for a list.\n"},
      {".limit length -5", length},
      {".limit length 10x", "not a number: \"10x\"\n"},
      {".limit attached 100000", "            attached " + std::to_string(Limit(Limit::Attached).hard_max()) + "\n"},
      {".limit worker 0", "      worker_threads 0\n"},
  };
  expect_cases(cases);
  // The value is read from the engine itself, since the printed line alone would not prove that
  // the limit was set there.
  EXPECT_EQ(shell.current_connection().database.engine().limit(Limit::LikePatternLength), 77);
}

TEST_F(SessionCommands, Selftest) {
  EXPECT_EQ(run(".selftest"), "Missing SELFTEST table - default checks only\n0 errors out of 1 tests\n");
  EXPECT_EQ(run(".selftest --init"), "Error: .selftest --init is not implemented by this engine\n");
  // In row 1 the answer ends in a blank because the values are joined by single blanks and the
  // last, a NULL, is empty.
  run("CREATE TABLE selftest(tno, op, cmd, ans); INSERT INTO selftest VALUES"
      "(1, 'run', 'SELECT 1, 2 UNION ALL SELECT 3, NULL', '1 2 3 '), (2, 'run', 'SELECT 5', '6'),"
      "(3, 'memo', 'hello', ''), (4, 'run', 'SELEC', ''), (5, 'Run', 'x', ''), (6, 'run', 'SELECT 1', '1')");
  // Rows 1, 2 and 4 make the three tests; 2 gives a wrong answer and 4 an SQL error, hence two
  // errors. The memo is printed but not counted. Operation names are case-sensitive, and the
  // unknown "Run" ends the run, so row 6 is not reached.
  EXPECT_EQ(run(".selftest"),
            "2: Expected: [6]\n2:      Got: [5]\nhello\n4: error-code-1: near \"SELEC\": syntax error\n"
            "Unknown operation \"Run\" on selftest line 5\n2 errors out of 3 tests\n");
}

TEST_F(SessionCommands, LintForeignKeyIndexes) {
  // An index serves a foreign key when it begins with the key's columns in order, whatever their
  // letter case. So c1i fits, c2i has them reversed, and c3y helps y but not x, which leaves c2
  // and c3 to be reported.
  run("CREATE TABLE p(a INTEGER PRIMARY KEY, b);"
      "CREATE TABLE c1(a, b, c, FOREIGN KEY(a, b) REFERENCES p(a, b)); CREATE INDEX c1i ON c1(A, B, c);"
      "CREATE TABLE c2(a, b, FOREIGN KEY(a, b) REFERENCES p(a, b)); CREATE INDEX c2i ON c2(b, a);"
      "CREATE TABLE c3(x REFERENCES p, y REFERENCES p); CREATE INDEX c3y ON c3(y, x)");
  // A shortened lint name such as fkey is accepted, while one with extra letters at the end is
  // not. A trailing blank adds no argument, so the usage line appears.
  const Case cases[] = {
      {".lint", "Usage: .lint fkey-indexes\n"},
      {".lint fkey-indexes-x", "Error: unknown lint: \"fkey-indexes-x\"\n"},
      {".lint fkey",
       "CREATE INDEX 'c2_a_b' ON 'c2'('a', 'b'); --> p(a)\nCREATE INDEX 'c3_x' ON 'c3'('x'); --> p(a)\n"},
      {".lint ", "Usage: .lint fkey-indexes\n"},
  };
  expect_cases(cases);
  EXPECT_EQ(run(".lint \"\""), run(".lint fkey-indexes"));
}

}  // namespace
}  // namespace qv::cli
