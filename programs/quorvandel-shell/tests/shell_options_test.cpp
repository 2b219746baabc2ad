// The shell program's command line read into its options, and its help.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/shell_program.h"

namespace qv::cli {
namespace {

std::vector<std::string> lines_of(const ShellOptions& options) {
  std::vector<std::string> out;
  for (const StartupCommand& command : options.commands) out.push_back(command.line);
  return out;
}

using Words = std::vector<std::string>;

TEST(ShellOptions, FileSqlAndStartupCommands) {
  const ShellOptions none = read_shell_options({});
  EXPECT_EQ(none.database, ":memory:");
  EXPECT_TRUE(none.sql.empty() && none.commands.empty() && !none.key_file && !none.help);

  const ShellOptions two = read_shell_options({"x.tvb", "select 1", "select 2"});
  EXPECT_EQ(two.database, "x.tvb");
  EXPECT_EQ(two.sql, Words({"select 1", "select 2"}));

  // One dash or two name the same option, and the start-up commands keep the order of the command
  // line. The options may stand on either side of the database name.
  EXPECT_EQ(lines_of(read_shell_options({"-csv", "x.tvb", "--header"})), Words({".mode csv", ".headers on"}));
  EXPECT_EQ(read_shell_options({"-csv", "x.tvb", "--header"}).database, "x.tvb");

  // After "--" a word is no longer read as an option: the first is the database, the following
  // ones are SQL.
  const ShellOptions literal = read_shell_options({"--", "-csv"});
  EXPECT_EQ(literal.database, "-csv");
  EXPECT_TRUE(literal.commands.empty());
  EXPECT_EQ(read_shell_options({"--", "a.tvb", "-x"}).sql, Words{"-x"});

  // -cmd takes the next word whatever it looks like, so this -csv is a command line and sets no
  // mode.
  EXPECT_EQ(lines_of(read_shell_options({"-cmd", "-csv"})), Words{"-csv"});
  // Repeated options are not merged, and -batch adds no command, so seven options give six lines.
  EXPECT_EQ(lines_of(read_shell_options({"-bail", "-bail", "-echo", "-stats", "-noheader", "-box", "-batch"})),
            Words({".bail on", ".bail on", ".echo on", ".stats on", ".headers off", ".mode box"}));
  // An empty word still counts as a word: it replaces the default ":memory:" and does not leave it
  // in place.
  EXPECT_EQ(read_shell_options({""}).database, "");
  EXPECT_EQ(read_shell_options({"a", ""}).sql, Words{""});
}

TEST(ShellOptions, ArgumentsOfOptions) {
  EXPECT_EQ(read_shell_options({"-key-file", "a.key"}).key_file, "a.key");
  // A last -key-file without an argument clears the file named before it.
  EXPECT_FALSE(read_shell_options({"-key-file", "a.key", "-key-file"}).key_file.has_value());
  EXPECT_TRUE(read_shell_options({"-cmd"}).commands.empty());

  // The argument stays one argument whatever quotes it holds; the line keeps it for echo.
  const ShellOptions nulls = read_shell_options({"-nullvalue", "a\"b", "-init", "x\" y", "-separator", ";"});
  // The line only puts quotes around the argument and escapes nothing inside, so a"b reads as
  // "a"b" there; the exact argument is in direct.
  EXPECT_EQ(lines_of(nulls), Words({".nullvalue \"a\"b\"", ".read \"x\" y\"", ".separator \";\""}));
  ASSERT_TRUE(nulls.commands[0].direct.has_value());
  EXPECT_EQ(nulls.commands[0].direct->name, "nullvalue");
  EXPECT_EQ(nulls.commands[0].direct->arguments, Words{"a\"b"});
  EXPECT_EQ(nulls.commands[1].direct->arguments, Words{"x\" y"});
  // The argument of -nonce goes into the line without quotes, unlike those above.
  EXPECT_EQ(lines_of(read_shell_options({"-nonce", "n 1"})), Words{".nonce n 1"});
}

TEST(ShellOptions, UnknownAndRefused) {
  // A refused option still takes its argument, otherwise "unix" would become the database. Its
  // name is kept with one dash even when given with two.
  const ShellOptions vfs = read_shell_options({"--vfs", "unix", "x.tvb"});
  EXPECT_EQ(vfs.database, "x.tvb");
  ASSERT_EQ(vfs.refused.size(), 1u);
  EXPECT_EQ(vfs.refused[0].first, "-vfs");

  const ShellOptions zip = read_shell_options({"-zip", "-bogus"});
  EXPECT_EQ(zip.unknown, Words{"-bogus"});
  EXPECT_EQ(zip.refused.size(), 1u);
  // Here -vfs takes -bogus as its argument, so nothing is left to be unknown.
  const ShellOptions swallowed = read_shell_options({"-vfs", "-bogus"});
  EXPECT_TRUE(swallowed.unknown.empty());

  // Option names are case-sensitive and take no value after "="; such words are reported as typed.
  EXPECT_EQ(read_shell_options({"-CSV", "-h", "-", "--separator=x"}).unknown, Words({"-CSV", "-h", "-", "--separator=x"}));
  EXPECT_TRUE(read_shell_options({"-bogus", "-help"}).help);
  EXPECT_TRUE(read_shell_options({"-version", "x"}).version);
}

TEST(ShellOptions, HelpTextByteForByte) {
  // Binary mode keeps the file's line ends as they are, which a comparison byte for byte needs.
  std::ifstream file(std::string(QV_SHELL_TESTS_DIR) + "/help.txt", std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(shell_help_text(), expected.str());
}

}  // namespace
}  // namespace qv::cli
