// The command table: lookups by command and tool name, usage lines, the
// table's fixed shape.
#include <gtest/gtest.h>

#include "cli/command_table.h"

namespace qv::cli {
namespace {

// A name is found with or without the quorvandel prefix and with underscores or hyphens, even
// mixed as in quorvandel_vector-search. Letter case counts, so Integrity-Check finds nothing.
TEST(CommandTable, FindCommandByNameAndToolName) {
  struct Case {
    std::string_view name;
    std::string_view found;  // empty: none
  };
  // The prefix comes off once at most: quorvandel_quorvandel_query leaves quorvandel_query, which
  // is no command's own name. The bare prefix leaves an empty name, and that finds nothing either.
  // data_only is an option of dump, not a command.
  const Case cases[] = {
      {"quorvandel_integrity_check", "integrity-check"},
      {"integrity_check", "integrity-check"},
      {"integrity-check", "integrity-check"},
      {"quorvandel-integrity-check", "integrity-check"},
      {"Integrity-Check", ""},
      {"quorvandel_", ""},
      {"", ""},
      {"quorvandel_quorvandel_query", ""},
      {"vector_search", "vector-search"},
      {"quorvandel_vector-search", "vector-search"},
      {"query", "query"},
      {"quorvandel_query", "query"},
      {"setup_embeddings", "setup-embeddings"},
      {"data_only", ""},
  };
  for (const Case& c : cases) {
    const CommandSpec* command = find_command(c.name);
    if (c.found.empty()) {
      EXPECT_EQ(command, nullptr) << c.name;
    } else {
      // Fatal, because the next line reads through the pointer.
      ASSERT_NE(command, nullptr) << c.name;
      EXPECT_EQ(command->name, c.found) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

TEST(CommandTable, OrderEffectsAndExclusions) {
  // The place in this list matters, since each entry is compared with the table entry at the same
  // index. A new command goes in at its position in the table.
  const char* names[] = {"query",   "exec",      "batch",   "run",        "create",          "tables",
                         "describe", "schema",   "indexes", "databases",  "explain",         "import",
                         "embed",   "export",    "dump",    "backup",     "encrypt",         "decrypt",
                         "rekey",   "restore",   "checkpoint", "integrity-check", "analyze", "stats",
                         "search",  "vector-search", "capabilities", "functions", "migrate", "setup-embeddings",
                         "version", "help",      "shell",   "mcp"};
  // Checked first, because the loop indexes names by the table's size.
  ASSERT_EQ(COMMANDS.size(), std::size(names));
  for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
    const CommandSpec& command = COMMANDS[i];
    EXPECT_EQ(command.name, names[i]);
    EXPECT_NE(command.handler, nullptr);
    // The comparison works both ways: one of these five without an exclusion text fails, and so
    // does any other command that has one.
    const bool excluded = command.name == "encrypt" || command.name == "decrypt" || command.name == "rekey" ||
                          command.name == "shell" || command.name == "mcp";
    EXPECT_EQ(command.mcp_excluded.has_value(), excluded) << command.name;
    EXPECT_EQ(command.effect == CommandEffect::Depends, command.name == "run") << command.name;
    // Each positional option adds 1. A command may have one at most, required like the sql of
    // query or optional like the source of migrate.
    std::size_t positional = 0;
    for (const OptionSpec& option : command.options) positional += option.positional;
    EXPECT_LE(positional, 1u) << command.name;
  }
  EXPECT_TRUE(find_command("shell")->options.empty());
  EXPECT_TRUE(find_command("mcp")->options.empty());
  // The effect speaks of the database the command is run on. backup and encrypt write a separate
  // file and still count as Reads.
  for (const char* reads : {"backup", "export", "dump", "encrypt", "decrypt"})
    EXPECT_EQ(find_command(reads)->effect, CommandEffect::Reads) << reads;
  // The runs of blanks in the encryption texts are part of them.
  EXPECT_NE(find_command("encrypt")->description.find("QUORVANDEL_KEY, and" + std::string(18, ' ') + "holds"),
            std::string_view::npos);
  EXPECT_NE(find_command("encrypt")->mcp_excluded->find("an MCP" + std::string(14, ' ') + "client"),
            std::string_view::npos);
  EXPECT_NE(find_command("rekey")->options[0].help.find("the" + std::string(23, ' ') + "QUORVANDEL_NEW_KEY"),
            std::string_view::npos);
  // These totals catch a command that gains or loses --db or --output by accident. Adding a
  // command with either option means raising the matching number below.
  std::size_t db_options = 0;
  std::size_t output_options = 0;
  for (const CommandSpec& command : COMMANDS)
    for (const OptionSpec& option : command.options) {
      db_options += option.name == "db";
      output_options += option.name == "output";
    }
  EXPECT_EQ(db_options, 26u);
  EXPECT_EQ(output_options, 22u);
}

// Required options stand bare and optional ones in brackets, and a positional one shows no flag.
// Flags keep the spelling of the table, which is why dump has --data_only with an underscore and
// rekey has --new-key-file with hyphens.
TEST(CommandTable, UsageLines) {
  struct Case {
    const char* command;
    const char* usage;
  };
  const Case cases[] = {
      {"query",
       "quorvandel query <sql> [--params <params>] [--params-file <params-file>] [--limit <limit>] [--db <db>] "
       "[--output <output>]"},
      {"shell", "quorvandel shell"},
      {"vector-search",
       "quorvandel vector-search <table> --column <column> --vector <vector> [--k <k>] [--measure <measure>] [--db "
       "<db>] [--output <output>]"},
      {"migrate",
       "quorvandel migrate [source] --destination <destination> [--kind <kind>] [--batch <batch>] "
       "[--insecure-plaintext <insecure-plaintext>]"},
      {"import", "quorvandel import <file> --table <table> [--format <format>] [--skip <skip>] [--db <db>]"},
      {"dump", "quorvandel dump [objects] [--data_only <data_only>] [--db <db>]"},
      {"rekey", "quorvandel rekey [--new-key-file <new-key-file>] [--db <db>]"},
      {"version", "quorvandel version [--output <output>]"},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_line(*find_command(c.command)), c.usage);
  for (const CommandSpec& command : COMMANDS) EXPECT_TRUE(usage_line(command).starts_with("quorvandel " + std::string(command.name)));
}

}  // namespace
}  // namespace qv::cli
