// import and export: a delimited file into a table through .import, and a
// table's or a query's rows out in one of the shell's output modes. Caller
// text reaches the shell as dot-command arguments or as SQL text only.
#include <array>
#include <filesystem>

#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

constexpr std::array<std::string_view, 8> kExportFormats{"csv",    "json",  "tabs", "markdown",
                                                          "insert", "quote", "line", "html"};

CommandError invalid(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

// Null both when the argument is absent and when it is not text, so a number given as 'format'
// falls back to csv just as a missing one does.
const std::string* text_argument(const Arguments& arguments, std::string_view name) {
  const Json* given = argument(arguments, name);
  return given && given->is_text() ? &given->as_text() : nullptr;
}

}  // namespace

CommandError cannot_open_error(std::string_view path, std::string_view error) {
  return CommandError::of(ErrorKind::Io, "cannot open \"" + std::string(path) + "\": " + std::string(error));
}

CommandOutput export_text_output(std::string text) { return CommandOutput::make("export", std::move(text)); }

// The size is asked of the file system by path, so the output file has to be released before this
// is called. A size that cannot be read is reported as 0 bytes and does not turn the export into a
// failure.
CommandOutput export_file_output(const std::string& path, std::uint64_t rows) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  const std::int64_t bytes = error ? 0 : static_cast<std::int64_t>(size);
  CommandOutput out = CommandOutput::make("export", "wrote " + std::to_string(rows) + " row" + (rows == 1 ? "" : "s") +
                                                        " (" + std::to_string(bytes) + " bytes) to " + path)
                          .with_field("wrote", Json::text(path))
                          .with_field("bytes", Json::integer(bytes));
  out.total = rows;
  return out;
}

// A count that does not come back, or does not parse as a decimal, is 0, the same answer as for an
// empty table.
std::int64_t table_row_count(Shell& shell, std::string_view table) {
  const std::optional<std::string> count = shell.query_text("SELECT count(*) FROM " + text::identifier(table));
  if (!count) return 0;
  return text::decimal(*count).value_or(0);
}

CommandResult handle_import(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> file = required_text(arguments, "file");
  if (!file) return std::unexpected(std::move(file.error()));
  std::expected<std::string, CommandError> table = required_text(arguments, "table");
  if (!table) return std::unexpected(std::move(table.error()));
  // From here on only the resolved path is used; the text the caller gave does not reach the
  // import command.
  std::expected<std::string, CommandError> resolved = confine_path(shell.root, *file);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::vector<std::string> words;
  const std::string* format = text_argument(arguments, "format");
  const std::string_view chosen = format ? std::string_view(*format) : "csv";
  if (chosen == "csv") words = {"--csv"};
  else if (chosen == "tabs") words = {"--colsep", "\t"};
  else if (chosen == "ascii") words = {"--ascii"};
  else return std::unexpected(invalid("'" + std::string(chosen) + "' is not a format this reads. Use csv, tabs or ascii."));
  // A 'skip' that is not a whole number is passed over without an error. With csv and a skip of 3
  // the words end up as --csv --skip 3, then the file, then the table: options come before both
  // names.
  if (const Json* skip = argument(arguments, "skip"))
    if (const std::optional<std::int64_t> rows = whole_number(*skip)) {
      words.emplace_back("--skip");
      words.push_back(std::to_string(*rows));
    }
  words.push_back(text::lossy(*resolved));
  words.push_back(*table);
  connect::Connection connection = shell.current_connection().connection();
  // Both measures are taken before the import runs, because the number of imported rows is worked
  // out only as a difference from them.
  const std::int64_t changes_before = connection.total_changes();
  const std::int64_t rows_before = table_row_count(shell, *table);
  CommandResult result = run_captured_dot_command(shell, "import", "import", words);
  if (!result) return result;
  const std::int64_t changes_after = shell.current_connection().connection().total_changes();
  std::int64_t imported = changes_after - changes_before;
  // The change counter is preferred; the table's growth is used only when the counter has not
  // moved. If it stays at 40 while the table goes from 5 rows to 12, the answer is 7. The floor of
  // 0 keeps a table that ended up smaller from giving a negative count.
  if (changes_after == changes_before) imported = std::max<std::int64_t>(0, table_row_count(shell, *table) - rows_before);
  // The records left out are noted after the count.
  const std::string notes = std::move(result->text);
  result->text = "imported " + std::to_string(imported) + " rows into " + *table + (notes.empty() ? "" : "\n" + notes);
  return result;
}

// The checks on the arguments and the query come first, and no return sits between opening the
// capture and resetting it. The capture, render_empty and the redirected output are therefore put
// back before a failure is reported.
CommandResult handle_export(Shell& shell, const Arguments& arguments) {
  const std::string* sql = text_argument(arguments, "sql");
  const std::string* table = text_argument(arguments, "table");
  if (sql && table) return std::unexpected(invalid("export accepts either 'sql' or 'table', not both."));
  if (!sql && !table) return std::unexpected(invalid("export needs either 'sql' or 'table'."));
  // A table is turned into a query here, so both forms pass through the same checks and the same
  // run below.
  const std::string query = sql ? *sql : "SELECT * FROM " + text::identifier(*table);
  const std::string* given_format = text_argument(arguments, "format");
  const std::string format = given_format ? *given_format : "csv";
  // The format becomes an argument of the mode command below, so only a name from the fixed list
  // gets that far.
  if (std::find(kExportFormats.begin(), kExportFormats.end(), format) == kExportFormats.end())
    return std::unexpected(invalid("'" + format +
                                   "' is not an export format. Use csv, json, tabs, markdown, insert, quote, line or html."));
  if (shell.command_read_only && !read_only_admits(query))
    return std::unexpected(CommandError::of(ErrorKind::Readonly,
                                            "this connection is read only, and that statement changes something."));
  // Only the first statement was screened: a text of several is refused.
  if (std::optional<CommandError> several = more_than_one_statement(shell, "export", query))
    return std::unexpected(std::move(*several));
  std::optional<std::string> out_path;
  if (const std::string* out = text_argument(arguments, "out")) {
    // Writing a file is a write, whatever the query reads.
    if (shell.command_read_only)
      return std::unexpected(CommandError::of(
          ErrorKind::Readonly, "'export' with 'out' writes a file, and this is read only. Leave 'out' out to have the rows in the answer."));
    std::expected<std::string, CommandError> resolved = confine_path(shell.root, *out);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out_path = text::lossy(*resolved);
    if (std::optional<std::string> failure = shell.redirect_output(*out_path, false))
      return std::unexpected(cannot_open_error(*out_path, *failure));
    // Counting starts from 0 so that the rows reported later are those of this export alone.
    shell.output_rows = 0;
  }
  // The capture is opened even when the rows go to a file, because its text is what
  // captured_failure examines after the run.
  shell.capture.emplace();
  shell.run_dot_command("mode", {format});
  shell.run_dot_command("headers", {"on"});
  // Raised for this one run and lowered straight after it, so that it does not carry over to what
  // the shell runs next.
  shell.render_empty = true;
  // The added semicolon ends a statement that was given without one.
  shell.run_text(query + ";");
  shell.flush_pending();
  shell.render_empty = false;
  // The text is moved out first, since the reset destroys the string the capture holds.
  std::string captured = std::move(*shell.capture);
  shell.capture.reset();
  std::uint64_t rows = 0;
  if (out_path) {
    // The count is copied before it is zeroed, and the file is released before export_file_output
    // measures it.
    rows = shell.output_rows;
    shell.release_file_output();
    shell.once = false;
    shell.output_rows = 0;
  }
  if (std::optional<CommandError> failure = captured_failure(shell, captured)) return std::unexpected(std::move(*failure));
  if (out_path) return export_file_output(*out_path, rows);
  return export_text_output(text::lossy(captured));
}

}  // namespace qv::cli
