#pragma once
// The shell program's command line (sqlite3's options, with one or two
// dashes) and its run: the checks, the key, the open, the start-up commands,
// then the SQL texts or the lines of standard input.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/statement_scan.h"

namespace qv::cli {

// One start-up command: its line (echoed, run as a line), or a dot-command
// that takes the option's argument as its one argument whatever it holds.
struct StartupCommand {
  std::string line;
  std::optional<DotLine> direct;
};

struct ShellOptions {
  std::string database = ":memory:";
  std::vector<std::string> sql;
  std::vector<StartupCommand> commands;
  std::optional<std::string> key_file;
  std::vector<std::pair<std::string, std::string>> refused;
  std::vector<std::string> unknown;
  bool version = false;
  bool help = false;
  bool readonly = false;
  bool safe = false;
  bool ifexists = false;
  bool nofollow = false;
  bool database_given = false;
  bool literal = false;
};

ShellOptions read_shell_options(const std::vector<std::string>& arguments);

// The text -help prints, every line ended by LF.
std::string shell_help_text();

// Runs the program over its arguments (without its own name); the exit status.
int run_shell(const std::vector<std::string>& arguments);

}  // namespace qv::cli
