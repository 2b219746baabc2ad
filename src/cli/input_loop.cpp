// The shell's input loop: lines gathered into complete statements, dot lines
// dispatched between them, and a complete text run statement by statement.

#include <new>
#include <string>

#include "base/error.h"
#include "cli/file_bytes.h"
#include "cli/shell.h"
#include "cli/statement_scan.h"
#include "cli/text.h"

namespace qv::cli {

// Turns input lines into statements and runs them. Lines collect in a pending text until it holds
// a complete statement, which is then run piece by piece; a dot line is dispatched only while that
// text is blank. A true result from the line steps means that input ends here, and it travels up
// to the loop over the lines. The failed, bail and quit state of the shell decides whether later
// statements still run.
std::string Shell::run_captured(std::string_view text) {
  capture.emplace();
  run_lines(split_lines(text));
  // Flushed while the capture is still engaged, so that output released here is part of the
  // returned text.
  flush_pending();
  std::string out = std::move(*capture);
  capture.reset();
  return out;
}

void Shell::run_lines(const std::vector<std::string>& lines) {
  std::string pending_text;
  std::uint64_t line_no = 0;
  for (const std::string& line : lines)
    if (feed_line(pending_text, line, ++line_no) || read_too_deep) return;
  // Text left without a terminator still runs at the end of the input, but not after an early
  // stop, which returns above.
  if (!is_blank(pending_text)) run_text(pending_text);
}

bool Shell::feed_line(std::string& pending_text, std::string_view line, std::uint64_t line_no) {
  const bool between = is_blank(pending_text);
  if (!echo && between && is_comment_line(line)) return false;
  if (between) start_line = line_no;
  if (between && text::trim_start(line).starts_with('.')) return dot_step(line);
  pending_text += line;
  pending_text += '\n';
  // Input that never ends a statement is stopped at the statement limit,
  // before it takes every byte of memory there is.
  if (pending_text.size() > longest_input_line()) {
    pending_text.clear();
    print_failure(PrimaryCode::TooBig, "Error: the statement begun on line " + std::to_string(start_line) +
                                           " is longer than " + std::to_string(longest_input_line()) +
                                           " bytes; the input stops here");
    return true;
  }
  if (line.find(';') == std::string_view::npos && line.find("*/") == std::string_view::npos) return false;
  const std::optional<std::size_t> first_end = complete_text_end(pending_text);
  if (!first_end) return false;
  // The offset in first_end was measured on this same text, so it stays valid after the move, and
  // the caller's buffer is empty for the next statement.
  const std::string complete = std::exchange(pending_text, {});
  run_text(complete, first_end);
  return stopping();
}

bool Shell::dot_step(std::string_view line, const DotLine* tokens) {
  if (echo) print_line(text::trim(line));
  // Tells a failure during the flush from an older one: under bail, only a new failure keeps the
  // dot command from running.
  const bool failed_before = failed;
  flush_pending();
  if (!(bail && failed && !failed_before)) {
    if (tokens) run_dot_command(tokens->name, tokens->arguments);
    else run_dot_line(line);
  }
  return stopping();
}

void Shell::run_text(std::string_view text, std::optional<std::size_t> first_end) {
  ++run_counter;
  in_run = true;
  stop_run = false;
  deferred_messages.reset();
  std::size_t end = first_end ? *first_end : statement_end(text).value_or(text.size());
  // An offset past the end would make substr throw, so it is cut back to the text size.
  if (end > text.size()) end = text.size();
  std::string_view statement = text.substr(0, end);
  std::string_view rest = text.substr(end);
  while (true) {
    if (!is_blank(statement)) {
      if (is_blank(rest)) {
        context_text.reset();
      } else {
        // When more text follows, the context holds this statement and all the rest, trimmed. For
        // "SELECT 1; SELECT 2;" the first statement has both as context and the second has none.
        std::string context(text::trim_start(statement));
        context += rest;
        context.resize(text::trim_end(context).size());
        context_text = std::move(context);
      }
      // Memory the system refuses fails the statement, never the process.
      try {
        submit(text::trim(statement));
      } catch (const std::bad_alloc&) {
        print_failure(PrimaryCode::NoMem, "Error: out of memory");
      }
    }
    if (quit || stop_run || (failed && bail) || is_blank(rest)) break;
    const std::size_t next = statement_end(rest).value_or(rest.size());
    statement = rest.substr(0, next);
    rest = rest.substr(next);
  }
  in_run = false;
  context_text.reset();
  // The messages are taken out and the member emptied before printing, so the loop walks a list of
  // its own. They appear after the last statement, in the order they were queued.
  std::optional<std::vector<std::string>> messages = std::exchange(deferred_messages, std::nullopt);
  if (messages)
    for (const std::string& message : *messages) print_error(message);
}

}  // namespace qv::cli
