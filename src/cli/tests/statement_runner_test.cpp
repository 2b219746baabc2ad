// The statement runner's pieces and its printing: plan trees, the explain
// table, the caret window, read-only refusals, shell parameters, change
// counts, statistics, the budget a front end armed, and failed writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/budget.h"
#include "cli/authorizer_trace.h"
#include "cli/shell.h"
#include "cli/statement_runner.h"
#include "cli/stats_lines.h"
#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

Value text(std::string_view s) { return Value::borrowed_text(s); }

TEST(PlanTree, DrawsChildrenUnderTheirParents) {
  const std::vector<std::vector<Value>> rows{
      {Value::integer(2), Value::integer(0), Value::integer(0), text("SCAN t")},
      {Value::integer(5), Value::integer(2), Value::integer(0), text("USE TEMP B-TREE")},
      {Value::integer(6), Value::integer(2), Value::integer(0), text("CORRELATED")},
      {Value::integer(7), Value::integer(6), Value::integer(0), text("SEARCH u")},
      {Value::integer(9), Value::integer(0), Value::integer(0), text("SCAN v")},
  };
  EXPECT_EQ(plan_tree_lines(rows), (std::vector<std::string>{"QUERY PLAN", "|--SCAN t", "|  |--USE TEMP B-TREE",
                                                             "|  `--CORRELATED", "|     `--SEARCH u", "`--SCAN v"}));
  EXPECT_TRUE(plan_tree_lines({}).empty());
  // A row that is its own parent is drawn once; a cycle ends at depth 64.
  const std::vector<std::vector<Value>> cycle{{Value::integer(0), Value::integer(0), text("self")}};
  EXPECT_EQ(plan_tree_lines(cycle), (std::vector<std::string>{"QUERY PLAN", "`--self"}));
  const std::vector<std::vector<Value>> loop{{Value::integer(1), Value::integer(0), text("a")},
                                              {Value::integer(0), Value::integer(1), text("b")}};
  EXPECT_EQ(plan_tree_lines(loop).size(), 65u);
}

TEST(StatementWords, QueryPlanAndExplain) {
  EXPECT_TRUE(is_query_plan("explain  QUERY\tplan select 1"));
  EXPECT_FALSE(is_query_plan("explain select 1"));
  EXPECT_TRUE(is_explain("EXPLAIN select 1"));
  EXPECT_FALSE(is_explain("explain query plan select 1"));
  EXPECT_FALSE(is_explain("select 1"));
  EXPECT_EQ(pad_right("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(pad_right("abcd", 2), "abcd");
}

TEST(CaretLines, KeepTheCaretUnderTheErrorByte) {
  EXPECT_EQ(caret_lines("SELEC 1;", 0), (std::vector<std::string>{"  SELEC 1;", "  ^--- error here"}));
  const std::string long_text(100, 'x');
  const std::vector<std::string> far = caret_lines(long_text, 60);
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0], "  " + std::string(78, 'x'));
  EXPECT_EQ(far[1], "  " + std::string(36, ' ') + "error here ---^");
  EXPECT_EQ(caret_lines("a\tb\nc", 4), (std::vector<std::string>{"  a b c", "      ^--- error here"}));
  EXPECT_TRUE(caret_lines("abc", 3).empty());
  // The window starts and ends on character boundaries.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  const std::vector<std::string> cut = caret_lines(accents, 100);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], "  " + accents.substr(50, 78));
  EXPECT_EQ(cut[1], "  " + std::string(50 - 14, ' ') + "error here ---^");
}

class Runner : public ::testing::Test {
 protected:
  Shell shell = std::move(*Shell::open(":memory:", false));
  std::string run(std::string_view text) { return shell.run_captured(text); }
};

TEST_F(Runner, ErrorsNameTheirLineAndShowTheCaret) {
  EXPECT_EQ(run("SELECT 1;\n\nSELEC 1;"),
            "1\nParse error near line 3: near \"SELEC\": syntax error\n  SELEC 1;\n  ^--- error here\n");
  EXPECT_TRUE(shell.failed);
  ASSERT_TRUE(shell.first_error.has_value());
}

TEST_F(Runner, ExplainAndPlansAndChanges) {
  EXPECT_EQ(run(".changes on\nCREATE TABLE t(a);"), "changes: 0   total_changes: 0\n");
  EXPECT_EQ(run("INSERT INTO t VALUES(1),(2);"), "changes: 2   total_changes: 2\n");
  const std::string plan = run("EXPLAIN QUERY PLAN SELECT * FROM t;");
  EXPECT_TRUE(plan.starts_with("QUERY PLAN\n`--")) << plan;
  EXPECT_EQ(plan.find("changes:"), std::string::npos);
  const std::string lower = run("explain query plan select a from t where a = 1;");
  EXPECT_TRUE(lower.starts_with("QUERY PLAN\n")) << lower;
  const std::string explained = run("EXPLAIN SELECT 1;");
  EXPECT_TRUE(explained.starts_with("addr  opcode         p1    p2    p3    p4             p5  comment      \n"
                                    "----  -------------  ----  ----  ----  -------------  --  -------------\n"))
      << explained;
  shell.changes = false;
  shell.eqp = true;
  EXPECT_TRUE(run("SELECT a FROM t WHERE a = 2;").starts_with("QUERY PLAN\n")) << "eqp";
}

TEST_F(Runner, ReadOnlyRefusesWhatCouldWrite) {
  run("CREATE TABLE t(a);");
  shell.enforce_read_only();
  EXPECT_EQ(run("PRAGMA user_version;"), "0\n");
  EXPECT_EQ(run("PRAGMA user_version=3;\nINSERT INTO t VALUES(1);\nBEGIN;\nSELECT count(*) FROM t;"),
            "Error: attempt to write a readonly database\nError: attempt to write a readonly database\n"
            "Error: attempt to write a readonly database\n0\n");
  EXPECT_FALSE(shell.first_error.has_value());
}

TEST_F(Runner, ShellParametersBindByName) {
  shell.parameters.emplace(":a", Value::integer(5));
  shell.parameters.emplace("?1", text("one"));
  shell.parameters.emplace("$b", Value::real(2.5));
  EXPECT_EQ(run("SELECT ?1, :a, $b, :missing;"), "one|5|2.5|\n");
}

TEST_F(Runner, AuthorizerTraceLinesFollowTheStatement) {
  run("CREATE TABLE t(a);");
  ASSERT_TRUE(shell.current_connection().connection().set_authorizer(
      std::make_shared<TraceAuthorizer>(shell.authorizer_log)));
  shell.auth_trace = true;
  const std::string out = run("SELECT a FROM t;");
  EXPECT_NE(out.find("authorizer: SELECT NULL NULL NULL NULL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("authorizer: READ \"t\" \"a\" \"main\" NULL\n"), std::string::npos) << out;
  EXPECT_EQ(authorizer_line({sql::AuthRequest::Function{"abs"}}), "authorizer: FUNCTION NULL \"abs\" NULL NULL");
}

TEST_F(Runner, StatisticsLines) {
  run("CREATE TABLE t(a); INSERT INTO t VALUES(1); SELECT * FROM t;");
  const std::vector<std::string> lines = stats_lines(shell);
  ASSERT_EQ(lines.size(), 9u);
  for (const std::string& line : lines) EXPECT_GE(line.size(), 38u) << line;
  EXPECT_TRUE(lines[2].starts_with("Page cache hits:" + std::string(21, ' '))) << lines[2];
  const auto number = [&](std::size_t i) { return std::stoull(lines[i].substr(37)); };
  EXPECT_EQ(number(1), number(2) + number(3));
  EXPECT_GT(number(0), 0u);
  const std::string after = run(".stats on\nSELECT 1;");
  EXPECT_TRUE(after.starts_with("1\nPage cache bytes:")) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 10);
}

TEST_F(Runner, AnArmedBudgetHoldsAndTheCancelFlagIsTheCallers) {
  constexpr std::string_view kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT count(*) FROM c;";
  CancelFlag flag = std::make_shared<std::atomic<bool>>(true);
  {
    const budget::Guard armed = budget::arm_as_it_stands(BudgetLimits{}, flag);
    const std::string out = run(kLong);
    EXPECT_NE(out.find("cancelled"), std::string::npos) << out;
  }
  shell.cancel_flag->store(true);
  shell.keep_cancel_flag = true;
  EXPECT_NE(run(kLong).find("cancelled"), std::string::npos);
  shell.keep_cancel_flag = false;
  EXPECT_EQ(run(kLong), "100000\n");
}

TEST_F(Runner, AFailedWriteIsReportedOnceAndFails) {
  const testing::TempDir dir;
  ASSERT_FALSE(shell.redirect_output(std::string("/dev/full"), false).has_value());
  shell.capture.emplace();
  for (int i = 0; i < 3; ++i) shell.run_lines({"SELECT zeroblob(100000);"});
  shell.release_output();
  const std::string errors = *std::exchange(shell.capture, std::nullopt);
  EXPECT_EQ(errors, "Error: cannot write to \"/dev/full\": No space left on device\n");
  EXPECT_TRUE(shell.failed);
}

// Standard output whose reader went away (a pipe with its read end closed):
// the statement stops at the write that meets the closed pipe, the rest of
// the input is not run, and nothing is reported, as sqlite3 ends there.
TEST_F(Runner, AClosedPipeOnStandardOutputStopsTheRun) {
  const testing::TempDir dir;
  const std::string errors_path = dir.file("errors.txt");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(errors, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(run("CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < 100000) SELECT i, 'row ' || i AS r FROM n;"),
            "");
  shell.output_rows = 0;
  ::dup2(ends[1], 1);
  ::dup2(errors, 2);
  shell.run_lines({"SELECT * FROM big;", "CREATE TABLE after_close(x);"});
  shell.release_output();
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(ends[1]);
  ::close(errors);
  ::signal(SIGPIPE, previous);
  std::clearerr(stdout);
  EXPECT_TRUE(shell.stdout_closed);
  EXPECT_TRUE(shell.failed);
  EXPECT_TRUE(shell.stopping());
  // The scan ended with the part that met the closed pipe.
  EXPECT_LT(shell.output_rows, 10000u);
  std::ifstream in(errors_path);
  const std::string reported((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(reported, "");
  shell.quit = false;
  EXPECT_EQ(run("SELECT count(*) FROM sqlite_schema WHERE name = 'after_close';"), "0\n");
}

TEST_F(Runner, OutputRedirectionAndOnce) {
  const testing::TempDir dir;
  const std::string file = dir.file("out.txt");
  EXPECT_EQ(run(".once " + file + "\nSELECT 1;\nSELECT 2;"), "2\n");
  std::ifstream in(file);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "1\n");
  EXPECT_FALSE(shell.output_file.has_value());
  EXPECT_EQ(run(".output " + dir.file("missing/x") + "\nSELECT 3;"),
            "Error: cannot open \"" + dir.file("missing/x") + "\": No such file or directory\n3\n");
  EXPECT_EQ(shell.output_rows, 1u);
}

TEST_F(Runner, ViewerFilesAreNewAndPrivate) {
  const testing::TempDir dir;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("TMPDIR", dir.path.c_str(), 1);
  // No viewer to start: the shell says so, keeps no file and restores its settings.
  const std::string empty = dir.file("no-viewer");
  std::filesystem::create_directory(empty);
  ::setenv("PATH", empty.c_str(), 1);
  const std::string failed = run(".www\nSELECT 1 AS a;");
  EXPECT_NE(failed.find("Error: the viewer xdg-open could not"), std::string::npos) << failed;
  EXPECT_NE(shell.output_settings.mode, OutputMode::Html);
  // A viewer that notes the file's name and mode is handed a new private file.
  const std::string bin = dir.file("bin");
  std::filesystem::create_directory(bin);
  {
    std::ofstream viewer(bin + "/xdg-open");
    viewer << "#!/bin/sh\n/usr/bin/stat -c '%n %a' \"$1\" > " << dir.file("seen") << "\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);
  run(".www\nSELECT 1 AS a;");
  ::unsetenv("TMPDIR");
  ::setenv("PATH", path.c_str(), 1);
  std::ifstream seen(dir.file("seen"));
  std::string name;
  std::string mode;
  seen >> name >> mode;
  const std::filesystem::path shown(name);
  EXPECT_TRUE(shown.filename().string().starts_with("quorvandel-")) << name;
  EXPECT_EQ(shown.extension(), ".html");
  EXPECT_EQ(mode, "600");
  EXPECT_NE(shell.output_settings.mode, OutputMode::Html);
  EXPECT_FALSE(shell.output_file.has_value());
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

TEST_F(Runner, ALongResultPrintedInPartsReadsAsTheWholeOne) {
  run("CREATE TABLE t(a, b); INSERT INTO t SELECT value, 'v' || value FROM generate_series(1, 1500);");
  const std::expected<QueryRows, QueryFailure> whole = shell.query_rows("SELECT * FROM t");
  ASSERT_TRUE(whole.has_value());
  for (OutputMode mode : {OutputMode::List, OutputMode::Tabs, OutputMode::Line, OutputMode::Csv, OutputMode::Quote,
                          OutputMode::Insert, OutputMode::Json, OutputMode::Html, OutputMode::Box}) {
    shell.output_settings.mode = mode;
    shell.output_settings.headers = true;
    std::string expected;
    for (const std::string& line : render(shell.output_settings, whole->columns, whole->rows)) expected += line + "\n";
    EXPECT_EQ(run("SELECT * FROM t;"), expected) << mode_name(mode);
  }
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

TEST_F(Runner, WideRowsGoToTheDrainAsTheyCome) {
  run("CREATE TABLE t(a, c); INSERT INTO t SELECT value, printf('%.*c', 40000, 'x') FROM generate_series(1, 30);");
  std::vector<std::size_t> handed;
  const Shell::RowDrain drain = [&](const std::vector<std::string>&, std::vector<std::vector<Value>>& rows) {
    handed.push_back(rows.size());
    rows.clear();
  };
  const std::expected<QueryRows, QueryFailure> rest = shell.query_rows("SELECT * FROM t", {}, &drain);
  ASSERT_TRUE(rest.has_value());
  // Two rows of 40 KB pass the bytes a drain waits for: no more are gathered.
  EXPECT_EQ(handed, std::vector<std::size_t>(15, 2));
  EXPECT_TRUE(rest->rows.empty());
}

TEST_F(Runner, WideRowsPrintedAsTheyComeReadAsTheWholeResult) {
  run("CREATE TABLE t(a, c); INSERT INTO t SELECT value, printf('%.*c', 30000 + value, 'x') FROM generate_series(1, 25);"
      "INSERT INTO t VALUES (26, NULL), (27, x'00ff');");
  const std::expected<QueryRows, QueryFailure> whole = shell.query_rows("SELECT * FROM t");
  ASSERT_TRUE(whole.has_value());
  for (OutputMode mode : {OutputMode::List, OutputMode::Tabs, OutputMode::Line, OutputMode::Csv, OutputMode::Quote,
                          OutputMode::Insert, OutputMode::Json, OutputMode::Html}) {
    for (bool headers : {false, true}) {
      shell.output_settings.mode = mode;
      shell.output_settings.headers = headers;
      std::string expected;
      for (const std::string& line : render(shell.output_settings, whole->columns, whole->rows)) expected += line + "\n";
      EXPECT_EQ(run("SELECT * FROM t;"), expected) << mode_name(mode) << (headers ? " with headers" : "");
    }
  }
}

}  // namespace
}  // namespace qv::cli
