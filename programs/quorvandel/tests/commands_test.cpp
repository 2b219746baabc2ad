// Every command of the table through the built program: its text output,
// its JSON object read back by Python's json with the member order checked,
// failures on standard error or as the error object, and the exit status.

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

const std::string kShapeCheck = std::string(QV_SOURCE_DIR) + "/programs/quorvandel/tests/json_shape.py";

// What Python's json makes of a JSON object the program printed.
std::string json_shape(const std::string& text) {
  Launch launch;
  launch.program = "/usr/bin/python3";
  launch.args = {kShapeCheck};
  launch.input = text;
  const Finished got = run(launch);
  // A failed script gives a text that does not begin with "ok ", so the callers' check of that
  // prefix fails as well.
  return got.status == 0 ? got.out : "python failed: " + got.err;
}

// Gives each test a scratch directory of its own with a small database and a CSV file in it. The
// commands of one test share that database, each run as a separate process, so a write by one is
// there for the next, while no open transaction carries over.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    const Finished made = run_quorvandel(
        {"--db", db(), "batch",
         "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, v BLOB); CREATE INDEX tb ON t(b); "
         "INSERT INTO t(a, b) VALUES(1, 'one'), (2, 'two'), (3, NULL)"},
        dir_);
    // A fatal failure here keeps the test body from running, so no test works on a database that
    // was only half made.
    ASSERT_EQ(made.status, 0) << made.err;
    dir_.write("data.csv", "x,y\n1,2\n");
  }
  std::string db() const { return dir_.file("c.tvb"); }
  Finished on_db(std::vector<std::string> args) const {
    // The database option goes in front of the command, so a case lists just the command and its
    // own words.
    args.insert(args.begin(), {"--db", db()});
    return run_quorvandel(std::move(args), dir_);
  }
  ScratchDir dir_;
};

// Shared by two tests that read the text differently: one looks for it anywhere in the stream, the
// other wants the stream to begin with it.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string text;  // a part of standard output (success) or standard error (failure)
};

TEST_F(Commands, EachCommandInTextAndJson) {
  // The order counts: backup writes the copy.tvb that restore reads later. Each case also runs
  // twice, first for text and then for JSON, so a command listed here must end with the same
  // status when repeated. The second backup, for example, finds copy.tvb already there, and the
  // second import finds table u.
  const Case cases[] = {
      {{"query", "SELECT a, b FROM t ORDER BY a"}, 0, "a  b"},
      {{"exec", "INSERT INTO t(b) VALUES('four')"}, 0, "1"},
      {{"batch", "INSERT INTO t(b) VALUES('five'); DELETE FROM t WHERE b = 'five'"}, 0, ""},
      {{"run", ".tables"}, 0, "t"},
      {{"tables"}, 0, "t"},
      {{"schema"}, 0, "CREATE TABLE t"},
      {{"indexes"}, 0, "tb"},
      {{"databases"}, 0, "main"},
      {{"explain", "SELECT * FROM t WHERE b = 'one'"}, 0, "tb"},
      {{"import", "data.csv", "--table", "u"}, 0, "imported 1 rows into u"},
      {{"import", "none.csv", "--table", "u"}, 1, "Error [io]: cannot read \"none.csv\""},
      {{"run", ".read none.sql"}, 1, "Error [io]: cannot open \"none.sql\""},
      {{"export", "t"}, 0, "a,b,v"},
      {{"dump"}, 0, "BEGIN TRANSACTION;"},
      {{"backup", "copy.tvb"}, 0, "copy.tvb"},
      {{"encrypt", "enc.tvb"}, 1, "Error [invalid_state]: encrypt needs a key for the copy"},
      {{"decrypt", "dec.tvb"}, 1, "Error [invalid_state]: this database is not encrypted"},
      {{"rekey"}, 1, "Error [invalid_state]: rekey needs the new key"},
      {{"restore", "copy.tvb"}, 0, ""},
      {{"restore", "missing.tvb"}, 1, "Error [not_found]: "},
      {{"checkpoint"}, 0, ""},
      {{"integrity-check"}, 0, "ok"},
      {{"analyze"}, 0, ""},
      {{"stats"}, 0, ""},
      {{"search", "--query", "one", "--table", "t"}, 1, "Error ["},
      {{"vector-search", "t", "--column", "v", "--vector", "[1, 2]"}, 0, "distance"},
      {{"capabilities"}, 0, ""},
      {{"functions", "abs"}, 0, "abs"},
      {{"migrate", "--destination", "m.tvb"}, 1, "Error [invalid_state]: migrate needs a source"},
      {{"version"}, 0, "quorvandel-cli 2.2.0"},
      {{"help"}, 0, "query"},
      {{"help", "query"}, 0, "quorvandel query <sql>"},
      // Failures of each class and the help road.
      {{"describe"}, 2, "Error [invalid_state]: 'describe' needs 'table'. Usage: quorvandel describe <table>"},
      {{"query", "SELECT * FROM nowhere"}, 1, "Error [not_found]: no such table: nowhere"},
      {{"query", "SELEC 1"}, 1, "Error [syntax]: "},
      {{"exec", "INSERT INTO t(a) VALUES(1)"}, 1, "Error [constraint]: UNIQUE constraint failed: t.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished text = on_db(c.args);
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    const std::string& stream = c.status == 0 ? text.out : text.err;
    // An empty text is found in any stream, so for those cases the status is the real check.
    EXPECT_NE(stream.find(c.text), std::string::npos) << stream;
    if (c.status != 0) { EXPECT_EQ(text.out, ""); }

    std::vector<std::string> json_args = c.args;
    // The flag comes last, where describe without its table must still report the missing word
    // rather than take the flag for it.
    json_args.push_back("--json");
    const Finished json = on_db(json_args);
    EXPECT_EQ(json.status, c.status);
    // With JSON output a failure is an object on standard output too, so standard error stays
    // empty whatever the status.
    EXPECT_EQ(json.err, "");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(json_shape(json.out).rfind("ok ", 0), 0u) << json.out;
    EXPECT_EQ(json.out.back(), '\n');
  }
  // The backup was given a bare file name, so finding it here also shows that the program ran with
  // the scratch directory as its working directory.
  EXPECT_TRUE(fs::exists(dir_.file("copy.tvb")));

  // create takes its path as its word, never --db.
  for (const std::string output : {"text", "json"}) {
    // A name for each output form, so that both runs create a file that is not there yet.
    const std::string name = "new-" + output + ".tvb";
    const Finished made = run_quorvandel({"create", name, "--output", output}, dir_);
    EXPECT_EQ(made.status, 0) << made.err;
    if (output == "json") { EXPECT_EQ(json_shape(made.out).rfind("ok ", 0), 0u) << made.out; }
    EXPECT_TRUE(fs::exists(dir_.file(name)));
  }
}

// The class an error shows follows what failed: [syntax] only for a
// statement whose text is at fault, [runtime] for one that failed as it ran.
TEST_F(Commands, ErrorClassesFollowWhatFailed) {
  ASSERT_EQ(on_db({"exec", "CREATE TABLE r(a)"}).status, 0);
  // The trigger refuses every insert into r with a message of its own, which the last case expects
  // under [constraint].
  ASSERT_EQ(on_db({"exec", "CREATE TRIGGER ra BEFORE INSERT ON r BEGIN SELECT raise(ABORT, 'refused by ra'); END"}).status,
            0);
  // The abs argument is the smallest 64-bit integer; its positive counterpart would be one more
  // than the largest, 9223372036854775807, hence the overflow. Both abs and json get well-formed
  // SQL and fail only on the value. COMMIT runs in a new process, where no transaction has been
  // opened.
  const Case cases[] = {
      {{"query", "SELEC 1"}, 1, "Error [syntax]: near \"SELEC\": syntax error"},
      {{"query", "SELECT count(*) FROM t WHERE count(*) > 1"}, 1, "Error [syntax]: misuse of aggregate"},
      {{"query", "SELECT abs(-9223372036854775808)"}, 1, "Error [runtime]: integer overflow"},
      {{"query", "SELECT json('{')"}, 1, "Error [runtime]: malformed JSON"},
      {{"exec", "COMMIT"}, 1, "Error [runtime]: cannot commit - no transaction is active"},
      {{"exec", "INSERT INTO r VALUES(1)"}, 1, "Error [constraint]: refused by ra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished got = on_db(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err.rfind(c.text, 0), 0u) << got.err;
  }
}

TEST_F(Commands, HelpRoads) {
  const Finished help = run_quorvandel({"help", "query"}, dir_);
  ASSERT_EQ(help.status, 0);
  // Each form must print exactly what "help query" prints. The help flag wins over a limit that is
  // not a number, works before or after the command, and accepts the quorvandel_query spelling.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "--help"}, {"--help", "query"}, {"--db", "x.tvb", "query", "-h"},
        {"query", "--limit", "x", "-h"}, {"quorvandel_query", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Finished got = run_quorvandel(args, dir_);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, help.out);
  }
  // Asking for help leaves the database named by --db uncreated.
  EXPECT_FALSE(fs::exists(dir_.file("x.tvb")));
}

TEST_F(Commands, ReadingTheCommandsWords) {
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // These are faults in the words themselves, found whatever the database holds. The number
  // 9223372036854775808 is one past the largest signed 64-bit value. A single leading plus is
  // accepted, as a case further down shows, but "+-5" is not.
  const Refusal refusals[] = {
      {{"query", "--params_file", "x", "select 1"}, "'query' has no --params_file option."},
      {{"query", "select 1", "select 2"}, "'query' takes one unnamed argument."},
      {{"databases", "x"}, "'databases' takes no unnamed argument, and got 'x'."},
      {{"search", "--query", "a", "--k"}, "--k needs a value."},
      {{"search", "--k", "5x"}, "'5x' is not a whole number."},
      {{"search", "--k", "+-5"}, "'+-5' is not a whole number."},
      {{"search", "--k", "9223372036854775808"}, "'9223372036854775808' is not a whole number."},
      {{"search", "--k", ""}, "'' is not a whole number."},
      {{"vector-search", "t", "--column", "v", "--vector", "1,2"}, "'1,2' is not a JSON array: "},
      {{"vector-search", "t", "--column", "v", "--vector", "{}"}, "'{}' is not a JSON array."},
      {{"tables", "--db=x.tvb"}, "'tables' has no --db=x.tvb option."},
      {{"query", "--"}, "'query' has no -- option."},
      // Refusals stay text under --json.
      {{"--output", "json", "tables", "--bogus"}, "'tables' has no --bogus option."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const Finished got = on_db(r.args);
    // Status 2 marks a command line that could not be read; a command that was understood and then
    // failed gives 1.
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.rfind(r.message, 0), 0u) << got.err;
    EXPECT_NE(got.err.find("\nUsage: quorvandel "), std::string::npos) << got.err;
  }

  // Accepted words, seen through what the command answers.
  struct Accepted {
    std::vector<std::string> args;
    std::string out;
  };
  // A limit of 0 gives all three rows, so it means no limit rather than no rows. When --output is
  // repeated, the last one counts. The word "-5" is taken as the statement, not as an unknown
  // option.
  const Accepted accepted[] = {
      // The word after an option that takes a value is its value.
      {{"query", "--sql", "--x"}, ""},
      {{"query", "SELECT 1 AS one", "--json"}, "\"rows\": [\n    [\n      1\n    ]\n  ],"},
      {{"query", "SELECT ?1 AS p", "--params", "[\"it\"]"}, "it"},
      {{"query", "--limit", "+1", "SELECT a FROM t ORDER BY a", "--json"}, "\"row_count\": 1,"},
      {{"query", "--limit", "0", "SELECT a FROM t ORDER BY a", "--json"}, "\"row_count\": 3,"},
      {{"query", "-5"}, ""},
      {{"query", "--null", "(none)", "SELECT NULL AS n"}, "(none)"},
      {{"query", "SELECT 'x' AS one", "--output", "json", "--output", "text"}, "one"},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(::testing::PrintToString(a.args));
    const Finished got = on_db(a.args);
    // Only the usage status is ruled out: a word can be read properly and still make a statement
    // that fails with 1. Cases with an empty expected text check nothing more than this.
    EXPECT_NE(got.status, 2) << got.err;
    EXPECT_NE(got.out.find(a.out), std::string::npos) << got.out << got.err;
  }
}

TEST_F(Commands, ReadingCommandsCreateNothing) {
  // The steps below depend on this file staying absent until the plain exec creates it, so their
  // order matters.
  const std::string missing = dir_.file("missing.tvb");
  const Finished tables = run_quorvandel({"--db", missing, "tables"}, dir_);
  EXPECT_EQ(tables.status, 1);
  EXPECT_EQ(tables.err, "Error [not_found]: there is no database at \"" + missing + "\". `quorvandel create " +
                            missing + "` makes one.\n");
  EXPECT_FALSE(fs::exists(missing));
  // An option's value is the next word, whatever it is.
  const Finished odd = run_quorvandel({"--db", "--json", "tables"}, dir_);
  EXPECT_EQ(odd.status, 1);
  // The flag was used up as the database path, so the error comes as text on standard error, not
  // as a JSON object.
  EXPECT_EQ(odd.err.rfind("Error [not_found]: there is no database at \"--json\".", 0), 0u) << odd.err;
  // A writing command creates it, unless the front end is read only.
  const Finished readonly = run_quorvandel({"--readonly", "--db", missing, "exec", "CREATE TABLE x(a)"}, dir_);
  EXPECT_EQ(readonly.status, 1);
  EXPECT_FALSE(fs::exists(missing));
  // The same statement as the refused one, without --readonly, so the flag alone accounts for the
  // difference.
  const Finished exec = run_quorvandel({"--db", missing, "exec", "CREATE TABLE x(a)"}, dir_);
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_TRUE(fs::exists(missing));
  // QUORVANDEL_DB names the database; create takes its own path beside it.
  Launch launch = quorvandel({"tables"}, dir_);
  launch.env["QUORVANDEL_DB"] = missing;
  EXPECT_NE(run(launch).out.find("x"), std::string::npos);
  // The environment variable is still set here, and create must use its own word instead of that
  // path.
  launch.args = {"create", "other.tvb"};
  EXPECT_EQ(run(launch).status, 0);
  EXPECT_TRUE(fs::exists(dir_.file("other.tvb")));
}

TEST_F(Commands, WritesRefusedWhenReadOnly) {
  const Finished got = on_db({"--readonly", "exec", "DELETE FROM t"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err.rfind("Error [readonly]: ", 0), 0u) << got.err;
  // The fixture starts with three rows, so a count of 3 shows that the refused DELETE removed
  // nothing.
  EXPECT_NE(on_db({"query", "SELECT count(*) FROM t"}).out.find("3"), std::string::npos);
}

// setup-embeddings and embed through the program, on a home of the test's own.
TEST_F(Commands, EmbeddingSetupAndEmbedThroughTheProgram) {
  const std::string home = dir_.file("home");
  const auto with_home = [&](std::vector<std::string> args) {
    Launch launch = quorvandel(std::move(args), dir_);
    // Both download hosts point at the local machine, so the test needs no network and cannot
    // install a real runtime or model.
    launch.env = {{"QUORVANDEL_HOME", home}, {"QUORVANDEL_HTTP", "builtin"},
                  {"QUORVANDEL_RUNTIME_HOST", "http://127.0.0.1:9"}, {"QUORVANDEL_MODEL_HOST", "http://127.0.0.1:9"}};
    // Settings in the environment of whoever runs the tests could supply a runtime or change the
    // reported threads, so they are removed. The names are added to the list, keeping those it
    // already holds.
    launch.unset.insert(launch.unset.end(), {"QUORVANDEL_ONNX_DIR", "QUORVANDEL_MODEL_ROOTS", "ORT_DYLIB_PATH",
                                             "QUORVANDEL_EMBED_THREADS", "QUORVANDEL_EMBED_DEVICE",
                                             "QUORVANDEL_EMBED_RESIDENCY"});
    return run(launch);
  };
  // The thread count is recorded even though --status asks only for a report, and the report
  // already shows it.
  const Finished report = with_home({"setup-embeddings", "--status", "--threads", "3"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("Install root: " + home + "\n"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Threads: 3 (recorded by setup-embeddings)"), std::string::npos) << report.out;
  // The same home is used again: setup without a component succeeds and reports that embeddings
  // are not ready, since nothing has been installed.
  const Finished json = with_home({"setup-embeddings", "--output", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"ready\": false"), std::string::npos) << json.out;
  // The runtime host answers nothing (loopback port 9): the download fails and nothing is recorded.
  const Finished runtime = with_home({"setup-embeddings", "runtime", "--onnxruntime-version", "9.9.9"});
  EXPECT_NE(runtime.status, 0);
  EXPECT_NE(runtime.err.find("Error [invalid_state]: "), std::string::npos) << runtime.err;
  // Unlike 9.9.9, which is accepted as a version and fails at the download, this text with path
  // steps in it is refused for its form.
  const Finished walks = with_home({"setup-embeddings", "runtime", "--onnxruntime-version", "1.22.0/../../x"});
  EXPECT_NE(walks.err.find("'1.22.0/../../x' is not a version this command fetches. Nothing was installed"),
            std::string::npos)
      << walks.err;
  // This relies on the steps above having installed no model. The database, table and columns all
  // exist, so the missing model is what stops the command.
  const Finished embed = with_home({"--db", db(), "embed", "--table", "t", "--text", "b", "--vector", "v"});
  EXPECT_NE(embed.status, 0);
  EXPECT_NE(embed.err.find("embed: no embedding model is installed."), std::string::npos) << embed.err;
}

}  // namespace
}  // namespace qv::front::testing
