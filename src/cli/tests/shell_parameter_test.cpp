// .parameter: values evaluated as SQL or kept as text, the listing, and the
// subcommands' messages.
#include <gtest/gtest.h>

#include "cli/shell.h"

namespace qv::cli {
namespace {

// Sets parameters of each kind in one shell, then checks the listing, their use in a query and the
// error messages. Later runs rely on the parameters set by the first.
TEST(ShellParameters, SetKindsListAndMessages) {
  Shell shell = std::move(*Shell::open(":memory:", false));
  auto run = [&](std::string_view text) { return shell.run_captured(text); };
  // A value that works as an SQL expression is evaluated, so 1+1 is stored as 2; abc and 1;2 do
  // not, and are kept as text. Names are padded to the longest, :long.
  EXPECT_EQ(run(".parameter set :a 1+1\n.parameter set :b abc\n.parameter set :c 'abc'\n.parameter set :d NULL\n"
                ".parameter set :e x'00ff'\n.parameter set :f 1;2\n.parameter set :long \"it's\"\n.parameter set n 5\n"
                ".parameter set :r 0.5\n.parameter"),
            ":a    2\n:b    'abc'\n:c    'abc'\n:d    NULL\n:e    X'00ff'\n:f    '1;2'\n:long 'it''s'\n"
            ":r    0.5\nn     5\n");
  EXPECT_TRUE(shell.parameters.at(":a").is_integer());
  // The name n was stored without a colon, so :n finds no value and reads as NULL.
  EXPECT_EQ(run("SELECT :a, :n, typeof(:e);"), "2||blob\n");
  EXPECT_EQ(run(".parameter unset :missing\n.parameter unset :a\n.parameter init\n.parameter list"),
            ":b    'abc'\n:c    'abc'\n:d    NULL\n:e    X'00ff'\n:f    '1;2'\n:long 'it''s'\n:r    0.5\nn     5\n");
  EXPECT_FALSE(shell.failed);
  // Subcommand names are case-sensitive: SET is refused.
  EXPECT_EQ(run(".parameter clear\n.parameter\n.parameter SET :a 1\n.parameter unset\n.parameter set :a"),
            "Error: unknown .parameter subcommand: \"SET\"\nError: .parameter unset needs a name\n"
            "Error: .parameter set needs a name and a value\n");
}

}  // namespace
}  // namespace qv::cli
