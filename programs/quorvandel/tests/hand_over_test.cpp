// The hand-over to the shell program, with a stand-in quorvandel-shell that
// prints the words it was given, beside a copy of the program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "fixture.h"

namespace qv::front::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "for word in \"$@\"; do printf '[%s]' \"$word\"; done\n"
    "echo\n"
    "case \"$STAND_IN\" in\n"
    "  status) exit 3 ;;\n"
    "  signal) kill -KILL $$ ;;\n"
    "esac\n"
    "exit 0\n";

// A copy of the program in bin/, with or without the stand-in beside it.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::copy_file(kProgram, program());
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  std::string program() const { return (bin() / "quorvandel").string(); }
  void place_stand_in(const fs::path& where, fs::perms perms = fs::perms::owner_all) const {
    std::ofstream(where) << kStandIn;
    fs::permissions(where, perms);
  }
  Finished run_copy(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    Launch launch = quorvandel(std::move(args), dir_);
    launch.program = program();
    launch.env = std::move(env);
    return run(launch);
  }
  ScratchDir dir_;
};

TEST_F(HandOver, WordsOfBothRoads) {
  place_stand_in(bin() / "quorvandel-shell");
  dir_.write("notes", "");
  dir_.write("k.key", "secret\n");
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  const Case cases[] = {
      // A word naming a database file hands over the whole line.
      {{"x.tvb"}, "[x.tvb]"},
      {{"x.tvb", "select 1"}, "[x.tvb][select 1]"},
      {{"--readonly", "x.tvb", "--limit", "5"}, "[--readonly][x.tvb][--limit][5]"},
      {{"./missing"}, "[./missing]"},
      {{"notes"}, "[notes]"},
      {{":memory:"}, "[:memory:]"},
      {{"file:x.tvb"}, "[file:x.tvb]"},
      {{"."}, "[.]"},
      {{".."}, "[..]"},
      {{"C:data"}, "[C:data]"},
      {{"a."}, "[a.]"},
      {{"a\\b"}, "[a\\b]"},
      // The shell command: the database when given, the read-only switch,
      // key file and root when given, then its own words.
      {{"shell"}, "[]"},
      {{"--db", "x.tvb", "shell", "-bail"}, "[x.tvb][-bail]"},
      {{"shell", "--readonly", "x.tvb"}, "[--readonly][x.tvb]"},
      {{"--key-file", "k.key", "shell", "new.tvb"}, "[--key-file][k.key][new.tvb]"},
      {{"shell", "--root", "/tmp", "--json", "x.tvb"}, "[--root][/tmp][x.tvb]"},
      {{"quorvandel_shell", "-d", "y.tvb"}, "[y.tvb]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished got = run_copy(c.args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, c.words == "[]" ? "\n" : c.words + "\n");
    EXPECT_EQ(got.err, "");
  }
  // Words that name no file are not handed over.
  for (const std::string word : {"missing", ".tvb"}) {
    const Finished got = run_copy({word});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(HandOver, StatusOfTheShellProgram) {
  place_stand_in(bin() / "quorvandel-shell");
  EXPECT_EQ(run_copy({"x.tvb"}, {{"STAND_IN", "status"}}).status, 3);
  const Finished killed = run_copy({"shell"}, {{"STAND_IN", "signal"}});
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err, "");
}

TEST_F(HandOver, MissingOrUnstartableShellProgram) {
  // A program of that name in the working directory is never started.
  place_stand_in(dir_.path() / "quorvandel-shell");
  const std::string looked_for = (bin() / "quorvandel-shell").string();
  const Finished missing = run_copy({"shell"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "quorvandel: the interactive shell lives in a separate binary and it is not beside this one.\n"
            "  looked for: " + looked_for + "\n"
            "  Everything the shell does is also reachable with: quorvandel run \"<input>\"\n");

  fs::create_directory(bin() / "quorvandel-shell");
  EXPECT_EQ(run_copy({"x.tvb"}).err, missing.err);
  fs::remove(bin() / "quorvandel-shell");

  place_stand_in(bin() / "quorvandel-shell", fs::perms::owner_read | fs::perms::owner_write);
  const Finished unstartable = run_copy({"x.tvb"});
  EXPECT_EQ(unstartable.status, 1);
  EXPECT_EQ(unstartable.err, "quorvandel: could not start " + looked_for + ": Permission denied\n");
}

}  // namespace
}  // namespace qv::front::testing
