// The shell's input: where statements end, lines, comment lines, the tokens
// of dot lines, and the loop run over captured input.
#include <gtest/gtest.h>

#include "cli/shell.h"
#include "cli/statement_scan.h"

namespace qv::cli {
namespace {

// Feeds literal texts to the scanning functions and then to a whole shell, comparing offsets,
// tokens and captured output exactly. The first tests call the scanners directly, with no
// database. The fixture tests further down pass text through run_captured, where lines are
// gathered into statements or taken as dot commands, so they show the scanners' rules at work. One
// shell serves a whole fixture test: tables and switches left by one run are seen by the next, and
// the order of the checks matters.
TEST(StatementEnd, FindsTheEndOfTheFirstStatement) {
  struct Case {
    std::string_view text;
    // The end is a byte offset just past the semicolon: "SELECT 1;" gives 9, and the two-byte
    // letter in the last case makes it 3. A semicolon inside quotes, brackets or a comment does
    // not count, and nullopt means the text still waits for its end. A trigger needs a semicolon,
    // END and another semicolon in a row, so "END x;" does not finish the body and the case ends
    // at 45.
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"SELECT 1;", 9},
      {"SELECT 1", std::nullopt},
      {"SELECT ';'; x", 11},
      {"SELECT \"a;\"\"b\";", 15},
      {"SELECT `a;`;", 12},
      {"SELECT [a;b];", 13},
      {"SELECT 'open", std::nullopt},
      {"SELECT [open", std::nullopt},
      {"SELECT 1 -- ; c\n;", 17},
      {"SELECT 1 -- ;", std::nullopt},
      {"SELECT 1 /* ; */;", 17},
      {"SELECT 1 /* ;", std::nullopt},
      {"SELECT 1 /*", std::nullopt},
      {"SELECT 1 - 2 / 3;", 17},
      {";", 1},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES(1); END;", 71},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES(1);", std::nullopt},
      {"create temp trigger if not exists tr after insert on t begin select 1; end; select 2;", 75},
      {"CREATE TABLE t(a); CREATE TRIGGER", 18},
      {"EXPLAIN CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", 64},
      {"CREATE TRIGGER tr BEGIN SELECT 1; END x; END;", 45},
      {"CREATE TRIGGERS x;", 18},
      {"\xc3\xa9;", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(statement_end(c.text), c.end) << c.text;
}

// The result is the end of the first statement, given once nothing in the whole text is left open.
// "SELECT 1; SELECT 2" gives nothing until the second semicolon arrives, and then 9, not the end
// of the text. Blanks and finished comments may trail, but an open block comment holds everything
// back.
TEST(CompleteText, NeedsEveryStatementEnded) {
  EXPECT_EQ(complete_text_end("SELECT 1; SELECT 2\n"), std::nullopt);
  EXPECT_EQ(complete_text_end("SELECT 1; SELECT 2\n;\n"), 9u);
  EXPECT_EQ(complete_text_end("SELECT 1; -- trailing"), 9u);
  EXPECT_EQ(complete_text_end("SELECT 1; /* open"), std::nullopt);
  EXPECT_EQ(complete_text_end("SELECT 1; /* done */ \n"), 9u);
}

TEST(SplitLines, CutsAtLineFeeds) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_lines(""), Lines{});
  // A line feed closes a line and does not open another, so a lone one gives one empty line while
  // empty text gives none.
  EXPECT_EQ(split_lines("\n"), Lines{""});
  EXPECT_EQ(split_lines("a\n"), Lines{"a"});
  // The macro would split a bare braced list at its comma, so lists of two stand inside
  // parentheses.
  EXPECT_EQ(split_lines("a\nb"), Lines({"a", "b"}));
  // A carriage return is dropped just before a line feed; the one at the end of the text stays
  // part of the line.
  EXPECT_EQ(split_lines("a\r\nb\r"), Lines({"a", "b\r"}));
}

TEST(CommentLine, OnlyBlanksAndCompleteComments) {
  for (std::string_view line : {"", "  \t", "-- x", "/* x */", " /**/ -- y", "/* a */ /* b */"})
    EXPECT_TRUE(is_comment_line(line)) << line;
  for (std::string_view line : {"/*/", "/* open", "- x", "x", "/* a */ x", "\v"})
    EXPECT_FALSE(is_comment_line(line)) << line;
}

// One semicolon at the end of the line is dropped, so "csv;;" leaves "csv;". A quote opens a
// quoted token just at a token's start, which keeps a"b and x'00ff' whole, and a closing quote
// ends its token even with no blank after it. An unclosed quote runs to the end of the line,
// backslashes stay as written, and the three-byte wide space splits like a blank.
TEST(DotLineTokens, SplitsAtBlanksAndTakesQuotesLiterally) {
  struct Case {
    std::string_view line;
    std::string name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {".mode csv;", "mode", {"csv"}},
      {"  .print 'a  b' c  ", "print", {"a  b", "c"}},
      {".print ''", "print", {""}},
      {".print a\"b c\"d", "print", {"a\"b", "c\"d"}},
      {".parameter set :e x'00ff'", "parameter", {"set", ":e", "x'00ff'"}},
      {".print 'a b'c \"d\"'e'", "print", {"a b", "c", "d", "e"}},
      {".print 'open to end", "print", {"open to end"}},
      {".print \\t x\xe2\x80\x83y", "print", {"\\t", "x", "y"}},
      {"..help", "help", {}},
      {".", "", {}},
      {".mode csv ;", "mode", {"csv"}},
      {".mode csv;;", "mode", {"csv;"}},
  };
  for (const Case& c : cases) {
    const DotLine dot = tokenize_dot_line(c.line);
    EXPECT_EQ(dot.name, c.name) << c.line;
    EXPECT_EQ(dot.arguments, c.arguments) << c.line;
  }
}

class ShellInput : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so each starts with its own in-memory
  // database.
  Shell shell = std::move(*Shell::open(":memory:", false));
  std::string run(std::string_view text) { return shell.run_captured(text); }
};

TEST_F(ShellInput, GathersStatementsOverLines) {
  EXPECT_EQ(run("SELECT 1; SELECT 2\n;\n"), "1\n2\n");
  // The trigger stays pending over three lines, past the semicolon inside its body; the count of 1
  // shows that it was created whole and fired once.
  EXPECT_EQ(run("CREATE TABLE t(a);\nCREATE TABLE u(a);\n"
                "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n INSERT INTO u VALUES(1);\n"
                "END;\nINSERT INTO t VALUES(5);\nSELECT count(*) FROM u;\n"),
            "1\n");
  // Text still pending when the input ends is run anyway, and the open quote ends with it.
  EXPECT_EQ(run("SELECT 'no end'"), "no end\n");
  EXPECT_EQ(run("SELECT 1;;SELECT 2;"), "1\n2\n");
  // A dot line inside a pending statement is SQL text.
  EXPECT_EQ(run("SELECT 1\n.print x\n;"),
            "Parse error near line 1: near \".\": syntax error\n  SELECT 1 .print x ;\n           ^--- error here\n");
  EXPECT_EQ(run("SELECT 'a;b'; -- done\n"), "a;b\n");
  EXPECT_EQ(run("  .print lead\n"), "lead\n");
}

TEST_F(ShellInput, CommentLinesMoveTheStartLineOnlyUnderEcho) {
  EXPECT_EQ(run("-- one\nSELEC 1;"),
            "Parse error near line 2: near \"SELEC\": syntax error\n  SELEC 1;\n  ^--- error here\n");
  EXPECT_EQ(run(".echo on\n-- one\nSELECT 1;"), "-- one\nSELECT 1;\n1\n");
}

TEST_F(ShellInput, DotCommandsSetSwitchesAndPrint) {
  EXPECT_EQ(run(".print 'a  b' c\n.print\n.print ''"), "a  b c\n\n\n");
  // A bare .echo switches echo on. The next line is echoed before it takes effect, and .print x is
  // then no longer echoed.
  EXPECT_EQ(run(".echo\n.echo OFF\n.print x"), ".echo OFF\nx\n");
  EXPECT_FALSE(shell.echo);
  run(".bail YES");
  EXPECT_TRUE(shell.bail);
  // A number other than 1 is tried here: 2 switches bail off and is not an error, as the failed
  // flag stays clear.
  run(".bail 2");
  EXPECT_FALSE(shell.bail);
  EXPECT_FALSE(shell.failed);
}

TEST_F(ShellInput, UnknownNamesAndSafeMode) {
  EXPECT_EQ(run(".nosuch x"), "Error: unknown command or invalid arguments:  \"nosuch\". Enter \".help\" for help\n");
  EXPECT_EQ(run("."), "Error: unknown command or invalid arguments:  \"\". Enter \".help\" for help\n");
  EXPECT_EQ(run(".nullvalues"), "Error: unknown command; try .help\n");
  EXPECT_TRUE(shell.failed);
  // Cleared by hand, so that the later check shows the safe mode refusal itself setting the flag.
  shell.failed = false;
  shell.safe = true;
  // A refused command does not stop the input: the mode change and the query after it still run.
  // Rows in csv mode end in a carriage return and a line feed.
  EXPECT_EQ(run("..read x\n.mode csv\nSELECT 1, 2;"), "Error: .read is prohibited in safe mode\n1,2\r\n");
  EXPECT_TRUE(shell.failed);
  EXPECT_EQ(run(".output x\n.excel"),
            "Error: .output is prohibited in safe mode\nError: .excel is prohibited in safe mode\n");
}

TEST_F(ShellInput, BailAndQuitStopTheInput) {
  EXPECT_EQ(run(".bail on\nSELECT nosuch;\nSELECT 1;"),
            "Parse error near line 2: no such column: nosuch\n  SELECT nosuch;\n         ^--- error here\n");
  // Bail would outlast the run that set it, so it is taken back before quit is tested alone.
  shell.bail = false;
  EXPECT_EQ(run("SELECT 1;\n.quit\nSELECT 2;"), "1\n");
  // A quit holds for later input too, which stops after its first text.
  EXPECT_EQ(run("SELECT 3;\nSELECT 4;"), "3\n");
}

TEST_F(ShellInput, AParseErrorStopsItsRunAndARuntimeErrorIsHeldToItsEnd) {
  // The parse error drops the rest of its own line, so 3 is missing, but the next line runs and
  // prints 4.
  EXPECT_EQ(run("SELECT 1; SELEC 2; SELECT 3;\nSELECT 4;"),
            "1\nParse error near line 1: near \"SELEC\": syntax error\n  SELEC 2; SELECT 3;\n  ^--- error here\n4\n");
  // The failed insert does not stop the statements after it; its message is held back until 5 has
  // been printed.
  EXPECT_EQ(run("CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES(1); INSERT INTO t VALUES(1); SELECT 5;"),
            "5\nError near line 1: UNIQUE constraint failed: t.a\n");
}

}  // namespace
}  // namespace qv::cli
