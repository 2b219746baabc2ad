// .parameter: the shell's named values, bound by name into every statement
// it runs; a value is given as SQL text and evaluated by the current database.
#include "cli/dot_families.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Two passes over the map: the first finds the longest name in characters, not bytes, the second
// pads every name to that width plus one blank, so the values line up.
void list_parameters(Shell& shell) {
  std::size_t width = 0;
  for (const auto& [name, value] : shell.parameters) width = std::max(width, text::char_count(name));
  for (const auto& [name, value] : shell.parameters)
    shell.print_line(name + std::string(width - text::char_count(name) + 1, ' ') + sql_literal(value));
}

// The text is tried as an SQL expression first, so 1+1 stores the integer 2. If that query fails,
// the same text is stored as a string through a quoted literal.
void set_parameter(Shell& shell, const std::string& name, const std::string& value_text) {
  // A value holding a semicolon is not tried as an expression. The empty QueryFailure sends it
  // straight to the string form below.
  std::expected<QueryRows, QueryFailure> rows =
      value_text.find(';') == std::string::npos ? shell.query_rows("SELECT " + value_text)
                                                : std::unexpected(QueryFailure{});
  if (!rows) {
    rows = shell.query_rows("SELECT " + text::string_literal(value_text));
    if (!rows) {
      shell.print_error("Error: " + rows.error().message);
      return;
    }
  }
  // A query without rows, as from 1 WHERE 0, leaves this default-constructed Value to be stored.
  Value value;
  if (!rows->rows.empty() && !rows->rows[0].empty()) value = std::move(rows->rows[0][0]);
  shell.parameters.insert_or_assign(name, std::move(value));
}

// A bare .parameter lists, and init is accepted but changes nothing.
void dot_parameter(Shell& shell, const DotArguments& a) {
  const std::string command = a.empty() ? "list" : a[0];
  if (command == "list") {
    list_parameters(shell);
  } else if (command == "init") {
  } else if (command == "clear") {
    shell.parameters.clear();
  } else if (command == "unset") {
    if (a.size() < 2) shell.print_error("Error: .parameter unset needs a name");
    else shell.parameters.erase(a[1]);
  } else if (command == "set") {
    if (a.size() < 3) shell.print_error("Error: .parameter set needs a name and a value");
    else set_parameter(shell, a[1], a[2]);
  } else {
    shell.print_error("Error: unknown .parameter subcommand: \"" + command + "\"");
  }
}

constexpr DotCommand kParameterCommands[] = {
    {"parameter", dot_parameter},
};

}  // namespace

std::span<const DotCommand> parameter_dot_commands() { return kParameterCommands; }

}  // namespace qv::cli
