// The dot-commands that describe the shell's commands and the engine behind
// the current database.
#include "cli/dot_families.h"
#include "cli/dot_help.h"
#include "cli/shell.h"

namespace qv::cli {

namespace {

void dot_version(Shell& shell, const DotArguments&) {
  const std::optional<std::string> version = shell.query_text("SELECT sqlite_version()");
  shell.print_line("SQLite " + version.value_or("unknown"));
  shell.print_line("quorvandel (a first-party engine implementing the SQLite ABI)");
}

void dot_help(Shell& shell, const DotArguments& a) {
  for (const std::string& line : dot_help_lines(a)) shell.print_line(line);
}

constexpr DotCommand kInspectionCommands[] = {
    {"version", dot_version},
    {"help", dot_help},
};

}  // namespace

std::span<const DotCommand> inspection_dot_commands() { return kInspectionCommands; }

}  // namespace qv::cli
