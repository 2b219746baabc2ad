// The commands that drive the shell with its output captured: run, version,
// schema, dump and restore. Caller text reaches a dot-command as one argument
// of it, never as a line of shell input, so no text can start another command.
#include <sys/stat.h>

#include "base/version.h"
#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/statement_scan.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

constexpr std::string_view kReadOnlyRefusal = "this connection is read only, and that statement changes something.";

// Takes its argument by value and cuts it in place; only the end is trimmed, so leading
// indentation of captured output survives.
std::string trimmed_end(std::string text) {
  text.resize(text::trim_end(text).size());
  return text;
}

// Null both when the argument is absent and when it is not text, so a wrongly typed value counts
// as not given. The pointer borrows from `arguments` and must not outlive it.
const std::string* text_argument(const Arguments& arguments, std::string_view name) {
  const Json* given = argument(arguments, name);
  return given && given->is_text() ? &given->as_text() : nullptr;
}

// Absent, false and non-boolean values all give false; the text "true" does not switch an option
// on.
bool true_argument(const Arguments& arguments, std::string_view name) {
  const Json* given = argument(arguments, name);
  return given && given->is_bool() && given->as_bool();
}

// Every statement of a line passes the read-only screen, not only its first.
bool line_admitted(std::string_view line) {
  // For `SELECT 1; DELETE FROM t` the first pass screens the SELECT and cuts it off, and the
  // second screens the DELETE. A blank or comment-only line is admitted without a pass.
  while (!is_blank_or_comments(line)) {
    const std::optional<std::size_t> end = statement_end(line);
    const std::string_view statement = line.substr(0, end.value_or(line.size()));
    if (!read_only_admits(statement)) return false;
    // With no end found, the whole remainder was just screened and there is no offset left to cut
    // at.
    if (!end) return true;
    line.remove_prefix(*end);
  }
  return true;
}

// One dot-command by its arguments, everything it printed captured.
std::string capture_dot_command(Shell& shell, std::string_view name, const std::vector<std::string>& arguments) {
  shell.capture.emplace();
  shell.run_dot_command(name, arguments);
  // INSERTs still held in a batch must run while the capture is present, so that their output
  // lands in it and a failure is marked before the caller looks.
  shell.flush_pending();
  std::string out = std::move(*shell.capture);
  // Moving the string out leaves the optional engaged; without the reset, later output would still
  // go to the capture.
  shell.capture.reset();
  return out;
}

CommandResult captured_output(Shell& shell, std::string name, std::string captured) {
  if (std::optional<CommandError> failure = captured_failure(shell, captured)) return std::unexpected(std::move(*failure));
  return CommandOutput::make(std::move(name), trimmed_end(text::lossy(captured)));
}

}  // namespace

constexpr std::string_view kShellErrorPrefix = "Error: ";

std::optional<CommandError> captured_failure(Shell& shell, std::string_view captured) {
  // Both marks are taken and cleared before the early return, so the next command on this shell
  // starts clean. An engine error without the failure mark is dropped.
  const bool failed = std::exchange(shell.failed, false);
  const std::optional<DbError> error = std::exchange(shell.first_error, std::nullopt);
  if (!failed) return std::nullopt;
  std::string message = trimmed_end(text::lossy(captured));
  // The shell's own "Error: " would follow the command's "Error [kind]: ".
  if (message.starts_with(kShellErrorPrefix)) message.erase(0, kShellErrorPrefix.size());
  // A failure with no engine error behind it is reported as a syntax error.
  if (!error) return CommandError::of(ErrorKind::Syntax, message);
  CommandError out = CommandError::from_db(*error);
  // The kind comes from the engine error, the wording from what the shell printed: "Error: no such
  // table: t" becomes "no such table: t".
  out.message = message;
  return out;
}

CommandResult run_captured_command(Shell& shell, std::string name, std::string_view input) {
  // Safe mode is lifted for this one run and put back before the result is built, whether or not
  // the run failed.
  const bool safe = std::exchange(shell.safe, false);
  std::string captured = shell.run_captured(input);
  shell.safe = safe;
  return captured_output(shell, std::move(name), std::move(captured));
}

CommandResult run_captured_dot_command(Shell& shell, std::string name, std::string_view dot_name,
                                       const std::vector<std::string>& arguments) {
  const bool safe = std::exchange(shell.safe, false);
  std::string captured = capture_dot_command(shell, dot_name, arguments);
  shell.safe = safe;
  return captured_output(shell, std::move(name), std::move(captured));
}

CommandResult handle_run(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> input = required_text(arguments, "input");
  if (!input) return std::unexpected(std::move(input.error()));
  // The whole input is screened before any of it runs: a refusal on the third line leaves the
  // first two unexecuted.
  if (shell.command_read_only)
    for (const std::string& line : split_lines(*input)) {
      const std::string_view trimmed = text::trim(line);
      if (trimmed.empty() || trimmed.starts_with('.')) continue;
      if (!line_admitted(trimmed)) return std::unexpected(CommandError::of(ErrorKind::Readonly, std::string(kReadOnlyRefusal)));
    }
  // Safe mode stays as the shell has it, unlike in run_captured_command, since this input is the
  // caller's own.
  std::string captured = shell.run_captured(*input);
  return captured_output(shell, "run", std::move(captured));
}

CommandResult handle_version(Shell& shell, const Arguments&) {
  const std::string captured = shell.run_captured(".version");
  // captured_failure is not called here, so the marks are cleared by hand; left set, they would
  // fail the next command.
  shell.failed = false;
  shell.first_error.reset();
  const std::string driver = "quorvandel-driver " + std::string(kSystemVersion) + " (engine " +
                             std::string(kSystemVersion) + ")";
  const std::string text = trimmed_end(text::lossy(captured)) + "\nquorvandel-cli " + std::string(kSystemVersion) +
                           "\n" + driver;
  return CommandOutput::make("version", text)
      .with_field("cli", Json::text(std::string(kSystemVersion)))
      .with_field("driver", Json::text(driver));
}

CommandResult handle_schema(Shell& shell, const Arguments& arguments) {
  std::vector<std::string> words;
  // The option goes before the pattern: indent with pattern `t%` gives `--indent`, `t%`.
  if (true_argument(arguments, "indent")) words.emplace_back("--indent");
  if (const std::string* pattern = text_argument(arguments, "pattern")) words.push_back(*pattern);
  const std::string captured = capture_dot_command(shell, "schema", words);
  // The marks are dropped unread, so an error line the command printed comes back as ordinary
  // output.
  shell.failed = false;
  shell.first_error.reset();
  return CommandOutput::make("schema", trimmed_end(text::lossy(captured)));
}

CommandResult handle_dump(Shell& shell, const Arguments& arguments) {
  std::vector<std::string> words;
  if (true_argument(arguments, "data_only")) words.emplace_back("--data-only");
  if (const std::string* objects = text_argument(arguments, "objects")) words.push_back(*objects);
  return run_captured_dot_command(shell, "dump", "dump", words);
}

CommandResult handle_restore(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> file = required_text(arguments, "file");
  if (!file) return std::unexpected(std::move(file.error()));
  // Confinement comes before the file test, so a refused path is never reported as missing.
  std::expected<std::string, CommandError> resolved = confine_path(shell.root, *file);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::string path = text::lossy(*resolved);
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory or pipe is
  // answered as not found.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(
        CommandError::of(ErrorKind::NotFound, path + ": there is no such backup file to restore from"));
  return run_captured_dot_command(shell, "restore", "restore", {path});
}

}  // namespace qv::cli
