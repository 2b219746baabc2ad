// The main program's front end as a process: usage, version, the global
// option grammar, key sources and the suggestions for a mistyped command.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "fixture.h"

namespace qv::front::testing {
namespace {

std::string usage_text() {
  // Read as binary, so the comparison sees the line endings just as they are stored.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/programs/quorvandel/tests/usage.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FrontEnd, UsageTextByteForByte) {
  ScratchDir dir;
  const std::string usage = usage_text();
  // Checks the expected text before anything is compared with it: a file that could not be read
  // gives an empty string, with 0 newlines in place of 57.
  ASSERT_EQ(std::count(usage.begin(), usage.end(), '\n'), 57);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The same text goes to standard output in each case and only the status differs. In "--json -h"
  // the -h does not come first, and the result is 2, not the 0 of a lone -h.
  const Case cases[] = {
      {{}, 0}, {{"help"}, 0}, {{"-h"}, 0}, {{"--help"}, 0},
      // Options but no command word.
      {{"--json"}, 2}, {{"--json", "-h"}, 2}, {{"--readonly", "--limit", "5"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished got = run_quorvandel(c.args, dir);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, usage);
    EXPECT_EQ(got.err, "");
  }
}

TEST(FrontEnd, VersionOnlyAsTheFirstWord) {
  ScratchDir dir;
  // Words after the version option are not checked: "--limit x" is passed over here, though the
  // same pair is refused with status 2 in GlobalOptionRefusals.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-V"}, {"--version"}, {"-V", "query", "select 1"}, {"--version", "--limit", "x"}}) {
    const Finished got = run_quorvandel(args, dir);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "quorvandel 2.2.0\n");
  }
  // Past the first word it is the command's own word.
  const Finished late = run_quorvandel({"query", "-V"}, dir);
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, "");
  // The key file is not read on this road.
  Launch launch = quorvandel({"-V"}, dir);
  // Were this file read, the run would end with status 2, as the missing-file cases of
  // KeySourcesAndKeyFileErrors do.
  launch.env["QUORVANDEL_KEY_FILE"] = dir.file("missing.key");
  EXPECT_EQ(run(launch).status, 0);
}

TEST(FrontEnd, GlobalOptionRefusals) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The values lie at the edges of what is accepted: "JSON" shows that case counts, and
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. In "--limit
  // abc --db" the --db lacks its path too, but the bad limit stands first and is the one reported.
  const Case cases[] = {
      {{"query", "--db"}, "--db needs a path."},
      {{"query", "-d"}, "--db needs a path."},
      {{"query", "--output"}, "--output needs 'text' or 'json'."},
      {{"query", "--output", "JSON"}, "--output wants text or json, not 'JSON'."},
      {{"query", "--output", ""}, "--output wants text or json, not ''."},
      {{"query", "--key-file"}, "--key-file needs a path."},
      {{"query", "--root"}, "--root needs a directory."},
      {{"query", "--limit"}, "--limit needs a number."},
      {{"query", "--limit", "-1"}, "--limit wants a number, not '-1'."},
      {{"query", "--limit", "+"}, "--limit wants a number, not '+'."},
      {{"query", "--limit", ""}, "--limit wants a number, not ''."},
      {{"query", "--limit", "1.5"}, "--limit wants a number, not '1.5'."},
      {{"query", "--limit", "18446744073709551616"}, "--limit wants a number, not '18446744073709551616'."},
      {{"exec", "--null"}, "--null needs a string."},
      // The first error is the one reported; nothing is handed over.
      {{"x.tvb", "--limit", "abc", "--db"}, "--limit wants a number, not 'abc'."},
      {{"--limit", "x", "--output", "xml"}, "--limit wants a number, not 'x'."},
      {{"create", "new.tvb", "--db", "x.tvb"}, "create takes its database path as its argument and does not accept --db."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished got = run_quorvandel(c.args, dir);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, c.message + "\n");
    EXPECT_EQ(got.out, "");
  }
  // The refusal has to come before a database is opened or created, so neither file named in the
  // cases may exist.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.tvb")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("new.tvb")));
}

TEST(FrontEnd, KeySourcesAndKeyFileErrors) {
  ScratchDir dir;
  // The file has three bytes, but they are only line endings, and that still counts as empty.
  dir.write("empty.key", "\r\n\n");
  const std::string missing = dir.file("missing.key");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Just the start of the message is compared, because the text after the colon for an
    // unreadable file is not fixed by the test.
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"tables", "--key-file", missing}, {}, "cannot read the key file " + missing + ": "},
      {{"tables", "--key-file", "empty.key"}, {}, "the key file empty.key is empty\n"},
      // The environment's key file counts on every road past the options,
      // unknown words and the version command included.
      {{"zzzz"}, {{"QUORVANDEL_KEY_FILE", missing}}, "cannot read the key file " + missing + ": "},
      {{"version"}, {{"QUORVANDEL_KEY_FILE", missing}}, "cannot read the key file " + missing + ": "},
      {{"x.tvb"}, {{"QUORVANDEL_KEY_FILE", missing}}, "cannot read the key file " + missing + ": "},
      // --key-file comes before the environment's file; the last one given wins.
      {{"tables", "--key-file", missing, "--key-file", "empty.key"},
       {{"QUORVANDEL_KEY_FILE", "other.key"}},
       "the key file empty.key is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Launch launch = quorvandel(c.args, dir);
    // QUORVANDEL_KEY_FILE is also on the unset list that quorvandel() fills in, so these cases
    // hold only if a value given here takes effect in spite of that list.
    launch.env = c.env;
    const Finished got = run(launch);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err.substr(0, c.err_prefix.size()), c.err_prefix);
    EXPECT_EQ(got.out, "");
  }
}

TEST(FrontEnd, SuggestionsForAMistypedCommand) {
  ScratchDir dir;
  struct Case {
    std::string word;
    std::string did_you_mean;  // empty: no such line
  };
  // Matching ignores case, as "QUERY" shows. The order of the suggestions is part of the expected
  // text: "vec" lists vector-search, which begins with it, ahead of exec, so the list is not
  // alphabetical.
  const Case cases[] = {
      {"qeury", "query"},
      {"e", "embed, encrypt, exec"},
      {"vec", "vector-search, exec"},
      {"Query", "query"},
      {"QUERY", "query"},
      {"integ", "integrity-check"},
      {"tabels", "tables"},
      {"helpp", "help"},
      {"zzzzzzzz", ""},
      {"", ""},
      {"dümp", "dump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Finished got = run_quorvandel({c.word}, dir);
    std::string expected = "quorvandel: '" + c.word + "' is not a command, and it does not name a database file.\n";
    // With nothing to suggest the whole line is left out, as for "zzzzzzzz" and the empty word;
    // the other lines stay the same.
    if (!c.did_you_mean.empty()) expected += "  Did you mean: " + c.did_you_mean + "?\n";
    expected += "  Run 'quorvandel help' for the 34 commands there are.\n";
    expected += "  To open a file of that name as a database, write it as a path: quorvandel ./" + c.word + "\n";
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, expected);
    EXPECT_EQ(got.out, "");
  }
}

TEST(FrontEnd, ArgumentsThatAreNotUtf8AreRefused) {
  ScratchDir dir;
  // The byte 0xff occurs nowhere in valid UTF-8. The message counts from 1 without the program's
  // name, so "query" is argument 1 and the statement is argument 2.
  const Finished got = run_quorvandel({"query", "select '\xff'"}, dir);
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "quorvandel: argument 2 is not valid UTF-8.\n");
}

TEST(FrontEnd, AClosedStandardOutputIsReported) {
  ScratchDir dir;
  Launch launch = quorvandel({"--help"}, dir);
  // The same words end with status 0 when the output can be written, so the 1 below comes from the
  // failed write alone.
  launch.close_stdout = true;
  const Finished got = run(launch);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err.rfind("failed printing to stdout: ", 0), 0u) << got.err;
}

}  // namespace
}  // namespace qv::front::testing
