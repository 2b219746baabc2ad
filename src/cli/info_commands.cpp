// help, shell and mcp: the commands about the command table itself.
#include "cli/handlers.h"
#include "cli/text.h"

namespace qv::cli {

// Answers help from the command table and refuses shell and mcp with an error. A topic that names
// a command gets a text page built from its spec; without a topic the answer is a table of names
// and summaries, kept both as rendered text and as typed rows.
CommandResult handle_help(Shell&, const Arguments& arguments) {
  const Json* topic = argument(arguments, "topic");
  // A topic that is not text counts as no topic and gets the whole list, not an error.
  if (topic && topic->is_text()) {
    const CommandSpec* command = find_command(topic->as_text());
    if (!command)
      return std::unexpected(CommandError::of(
          ErrorKind::NotFound, "there is no '" + topic->as_text() + "' command. Run 'quorvandel help' for the list."));
    std::string page = usage_line(*command) + "\n\n" + std::string(command->summary) + "\n\n" +
                       std::string(command->description);
    if (!command->options.empty()) {
      page += "\n\nParameters:";
      for (const OptionSpec& option : command->options) {
        page += "\n  ";
        page += option.name;
        // Pads short names to 12 columns, and the space added below keeps longer ones apart from
        // their help. The size test stops the subtraction from wrapping: "topic" gets 7 spaces,
        // then 1.
        if (option.name.size() < 12) page.append(12 - text::char_count(option.name), ' ');
        page += ' ';
        if (option.required) page += "(required) ";
        page += option.help;
      }
    }
    return CommandOutput::make("help", std::move(page));
  }
  const std::vector<std::string> names{"command", "what it does"};
  std::vector<JsonRow> rows;
  rows.reserve(COMMANDS.size());
  for (const CommandSpec& command : COMMANDS)
    rows.push_back({Json::text(std::string(command.name)), Json::text(std::string(command.summary))});
  CommandOutput output = CommandOutput::make("help", render_table(names, rows, ""));
  output.columns = column_types(names, rows);
  output.total = rows.size();
  // The move comes last because the rendered table, the column types and the total are all read
  // from these rows.
  output.rows = std::move(rows);
  return output;
}

namespace {

CommandResult run_by_the_binary(std::string_view name) {
  return std::unexpected(CommandError::of(ErrorKind::InvalidState, "'" + std::string(name) +
                                                                       "' is run by the quorvandel binary itself and "
                                                                       "cannot be dispatched here."));
}

}  // namespace

CommandResult handle_shell(Shell&, const Arguments&) { return run_by_the_binary("shell"); }
CommandResult handle_mcp(Shell&, const Arguments&) { return run_by_the_binary("mcp"); }

}  // namespace qv::cli
