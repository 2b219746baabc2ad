// .help: the summary listing, -all, 0, prefixes, usage texts, keywords and
// "Nothing matches".
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/dot_help.h"
#include "cli/shell.h"

namespace qv::cli {
namespace {

// Takes the words that follow .help; an empty list is the bare command.
std::vector<std::string> help(std::vector<std::string> words) { return dot_help_lines(words); }

bool has(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

TEST(DotHelp, ListingsPrefixesUsageAndKeywords) {
  const std::vector<std::string> summaries = help({});
  // One line for each listed command. An empty word gives 64 lines, ending in the note that
  // nothing matched.
  EXPECT_EQ(summaries.size(), 63u);
  EXPECT_TRUE(std::all_of(summaries.begin(), summaries.end(), [](const std::string& l) { return l[0] == '.'; }));
  const std::vector<std::string> empty = help({""});
  EXPECT_EQ(empty.size(), 64u);
  EXPECT_EQ(empty.back(), "Nothing matches ''");

  const std::vector<std::string> all = help({"-all"});
  EXPECT_EQ(help({"--all"}), all);
  EXPECT_FALSE(has(all, ".selftest"));
  const auto schema = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with(".schema"); });
  ASSERT_NE(schema, all.end());
  // Skips the indented detail lines under .schema to reach the next command. It must be .sha3sum:
  // the hidden .selftest and .separator would otherwise sort in between.
  auto after = schema + 1;
  while (after != all.end() && (*after)[0] == ' ') ++after;
  ASSERT_NE(after, all.end());
  EXPECT_TRUE(after->starts_with(".sha3sum")) << *after;

  // The word 0 lists the hidden commands, the ones that -all leaves out.
  const std::vector<std::string> hidden = help({"0"});
  ASSERT_FALSE(hidden.empty());
  EXPECT_EQ(hidden[0], ".selftest ?OPTIONS?      Run tests defined in the SELFTEST table");
  EXPECT_TRUE(hidden[4].starts_with(".separator"));
  EXPECT_TRUE(hidden[hidden.size() - 2].starts_with(".width"));

  EXPECT_EQ(help({"tab"}).size(), 1u);
  EXPECT_TRUE(help({"tab"})[0].starts_with(".tables"));
  EXPECT_EQ(help({".help"}), help({"help"}));
  const std::vector<std::string> o = help({".o"});
  ASSERT_EQ(o.size(), 3u);
  EXPECT_TRUE(o[0].starts_with(".once") && o[1].starts_with(".open") && o[2].starts_with(".output"));
  // These prefixes get the command's full usage text instead of its summary line.
  EXPECT_EQ(help({"m"})[0], "USAGE: .mode [MODE] [OPTIONS]");
  EXPECT_EQ(help({"ou"})[0], "USAGE: .output [OPTIONS] [FILE]");
  EXPECT_EQ(help({"ou"}).back(), "                    is launched when");
  EXPECT_EQ(help({"on"})[0], "USAGE: .once [OPTIONS] FILE ...");
  EXPECT_EQ(help({"import"})[0], "USAGE: .import [OPTIONS] FILE TABLE");
  EXPECT_EQ(help({"import"}).size(), 31u);
  EXPECT_EQ(help({"op"}).size(), 12u);
  // No command starts with "freelist"; the word is found in the help text of .recover.
  EXPECT_TRUE(help({"freelist"})[0].starts_with(".recover"));
  EXPECT_FALSE(help({"MODE"}).empty());
  // Upper case MODE is not taken as the command name: the reply starts with a command's line, not
  // with the usage text that "m" gives.
  EXPECT_TRUE(help({"MODE"})[0].starts_with(".")) << help({"MODE"})[0];
  EXPECT_EQ(help({"zz"}), std::vector<std::string>{"Nothing matches 'zz'"});
  // A hidden command is not found by its name either.
  EXPECT_EQ(help({"selftest"}), std::vector<std::string>{"Nothing matches 'selftest'"});
}

TEST(DotHelp, PrintsAsOutputWithoutFailing) {
  Shell shell = std::move(*Shell::open(":memory:", false));
  EXPECT_EQ(shell.run_captured(".help zz"), "Nothing matches 'zz'\n");
  // A search without a match is ordinary output and not an error, so a script goes on as if it had
  // succeeded.
  EXPECT_FALSE(shell.failed);
}

}  // namespace
}  // namespace qv::cli
