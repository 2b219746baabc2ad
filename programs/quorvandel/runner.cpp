/*
 * Takes one command from its typed words to a printed result and an exit status. The words are
 * first checked against the command's option table; then the database is opened, under a root
 * directory if one was given, and wrapped in a Shell in which the command's step runs. What the
 * open recovered from the log is added to the output before it is printed. Refused words end with
 * status 2 before a database is opened, and later failures go through print_failure.
 */
#include "runner.h"

#include <charconv>

#include "base/ascii.h"
#include "cli/arguments.h"
#include "cli/command_table.h"
#include "cli/handlers.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "recovery_report.h"
#include "std_streams.h"
#include "stray_segments.h"
#include "vfs/confine.h"
#include "vfs/os/platform.h"

namespace qv::front {

using cli::CommandError;
using cli::CommandSpec;
using cli::ErrorKind;
using cli::Json;
using cli::OptionKind;
using cli::OptionSpec;

// No value means that the word is not a boolean at all, which read_words relies on to leave such a
// word for the next round.
std::optional<bool> parse_bool(std::string_view word) {
  std::string folded(word);
  for (char& c : folded) c = ascii::lower(c);
  if (folded == "1" || folded == "on" || folded == "yes" || folded == "true") return true;
  if (folded == "0" || folded == "no" || folded == "off" || folded == "false") return false;
  return std::nullopt;
}

namespace {

std::optional<std::int64_t> parse_whole_number(std::string_view word) {
  std::string_view digits = word;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // With the sign set aside only digits may remain. This refuses +-5, which would otherwise lose
  // its plus below and be read as -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' but no '+'.
  if (word.front() == '+') word.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // A number beyond 64 bits ends here: 9223372036854775807 is read, and one more gives no value.
  if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace

// Serves named and unnamed arguments alike, so a value is accepted or refused by the same rule
// however it was given.
std::expected<Json, std::string> check_option_value(OptionKind kind, const std::string& word) {
  switch (kind) {
    case OptionKind::Text:
      return Json::text(word);
    case OptionKind::Integer:
      if (std::optional<std::int64_t> value = parse_whole_number(word)) return Json::integer(*value);
      return std::unexpected("'" + word + "' is not a whole number.");
    case OptionKind::Boolean:
      if (std::optional<bool> value = parse_bool(word)) return Json::boolean(*value);
      return std::unexpected("'" + word + "' is not true or false.");
    case OptionKind::JsonArray: {
      std::expected<Json, std::string> value = Json::parse(word);
      if (!value) return std::unexpected("'" + word + "' is not a JSON array: " + value.error());
      // Text such as {"a":1} parses as JSON but is still refused, because only an array will do.
      if (!value->is_array()) return std::unexpected("'" + word + "' is not a JSON array.");
      return value;
    }
  }
  return std::unexpected("'" + word + "' is not a value of this option.");
}

namespace {

// Removes every entry of the name, then appends (name, value).
void put_argument(cli::Arguments& arguments, const std::string& name, Json value) {
  // Keeps one entry for a name, so an option given twice ends with its last value.
  std::erase_if(arguments, [&](const auto& entry) { return entry.first == name; });
  arguments.emplace_back(name, std::move(value));
}

const OptionSpec* find_option(const CommandSpec& command, std::string_view name) {
  for (const OptionSpec& option : command.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// `--data-only` reaches data_only; `--params-file` only params-file.
const OptionSpec* named_option(const CommandSpec& command, std::string_view typed) {
  std::string underscored(typed);
  for (char& c : underscored) c = c == '-' ? '_' : c;
  // The spelling with underscores is tried first and would win if a command had both forms.
  if (const OptionSpec* option = find_option(command, underscored)) return option;
  return find_option(command, typed);
}

// The command's own words read by its option table, or the refusal's message.
std::expected<cli::Arguments, std::string> read_words(const CommandSpec& command, const std::vector<std::string>& words) {
  const std::string name(command.name);
  cli::Arguments arguments;
  bool unnamed_taken = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only two dashes mark an option, so a word such as -5 goes on to the unnamed argument.
    if (word.size() >= 2 && word.starts_with("--")) {
      const std::string typed = word.substr(2);
      const OptionSpec* option = named_option(command, typed);
      if (!option) return std::unexpected("'" + name + "' has no --" + typed + " option.");
      const std::string option_name(option->name);
      if (option->kind == OptionKind::Boolean) {
        std::optional<bool> value;
        // The next word is used up only if it reads as a boolean. With --data-only no the option
        // is false; with --data-only notes it is true, and notes is read as a word of its own in
        // the next round.
        if (i + 1 < words.size()) value = parse_bool(words[i + 1]);
        if (value) ++i;
        put_argument(arguments, option_name, Json::boolean(value.value_or(true)));
        continue;
      }
      if (i + 1 == words.size()) return std::unexpected("--" + typed + " needs a value.");
      // The following word is taken even if it starts with dashes, which lets a negative number be
      // a value.
      std::expected<Json, std::string> value = check_option_value(option->kind, words[++i]);
      if (!value) return std::unexpected(std::move(value.error()));
      put_argument(arguments, option_name, std::move(*value));
      continue;
    }
    // The first option marked positional in the table receives the unnamed word.
    const OptionSpec* unnamed = nullptr;
    for (const OptionSpec& option : command.options) {
      if (option.positional) {
        unnamed = &option;
        break;
      }
    }
    if (!unnamed) return std::unexpected("'" + name + "' takes no unnamed argument, and got '" + word + "'.");
    // This counts unnamed words only. If the same option was also given by name, the later of the
    // two replaces the earlier in put_argument.
    if (unnamed_taken) return std::unexpected("'" + name + "' takes one unnamed argument.");
    unnamed_taken = true;
    std::expected<Json, std::string> value = check_option_value(unnamed->kind, word);
    if (!value) return std::unexpected(std::move(value.error()));
    put_argument(arguments, std::string(unnamed->name), std::move(*value));
  }
  return arguments;
}

// The Shell a command runs in, with the log segments its open found
// stranded beside the database.
struct OpenedShell {
  cli::Shell shell;
  // What the open's log replay did (zeros when it replayed nothing).
  engine::RecoveryReport report;
  // Filled only when the open replayed a log; otherwise it stays empty.
  std::vector<std::uint64_t> strays;
};

// A file-system refusal: its kind from its code, its own words as the message.
CommandError from_vfs(const VfsError& error) {
  CommandError out = CommandError::from_db(error.into_db_error());
  out.message = error.message;
  return out;
}

// The steps run from root check to existence check to open, and a refusal at one of them ends the
// function before the next. writable follows --readonly, while may_write tells whether the command
// itself can change a database; the two are independent.
std::expected<OpenedShell, CommandError> open_for_command(const std::string& path, bool writable,
                                                          const std::optional<std::string>& root, bool may_write,
                                                          bool without_key) {
  // The path checked is the path opened: under a root, the one it admits.
  std::string opened = path;
  std::optional<confine::Root> confinement;
  if (root) {
    // The process is confined before the root is made and the path is looked at, and a failure
    // here stops the command instead of letting it run without the confinement.
    if (VfsResult<void> confined = confine::confine_process(*root); !confined) {
      return std::unexpected(from_vfs(confined.error()));
    }
    VfsResult<confine::Root> made = confine::Root::at(*root);
    if (!made) return std::unexpected(from_vfs(made.error()));
    std::expected<DbPath, confine::Refused> admitted = made->admit(path);
    if (!admitted) return std::unexpected(CommandError::of(ErrorKind::OutsideRoot, admitted.error().message()));
    // From here on the admitted path is used for the existence check, the open and the search for
    // strays, while messages keep the path as it was typed.
    opened = admitted->bytes();
    confinement = std::move(*made);
  }
  // A command that only reads must find its file in place, so a mistyped path is answered with a
  // hint and not opened. An empty path and :memory: name no file to look for.
  if (!may_write && !path.empty() && path != ":memory:") {
    const auto state = os::path_state(DbPath::from(opened));
    if (!state || !state->present) {
      return std::unexpected(CommandError::of(
          ErrorKind::NotFound, "there is no database at \"" + path + "\". `quorvandel create " + path + "` makes one."));
    }
  }
  // The lambda limits the life of no_key to the open: it is made just before the call and gone
  // before the connection is looked at.
  Result<cli::ShellConnection> connection = [&] {
    if (!without_key) return cli::open_shell_database(opened, !writable);
    cli::WithoutProcessKey no_key;
    return cli::open_shell_database(opened, !writable);
  }();
  if (!connection) {
    CommandError error = CommandError::from_db(connection.error());
    // No SQL text was given to the open: a refusal of what the file is (a
    // SQLite database, say) is no syntax error.
    if (error.kind == ErrorKind::Syntax) error.kind = ErrorKind::Unsupported;
    // The detail is said once: often it is the message itself.
    const DbError& refused = connection.error();
    error.message = "could not open \"" + path + "\": " +
                    (refused.detail() == refused.message() ? std::string(refused.message()) : cli::error_text(refused));
    return std::unexpected(std::move(error));
  }
  OpenedShell out{cli::Shell(std::move(*connection)), {}, {}};
  // Both flags start out the same, set from --readonly and not from what the command does.
  out.shell.read_only = !writable;
  out.shell.command_read_only = !writable;
  out.shell.root = std::move(confinement);
  Result<std::optional<engine::RecoveryReport>> report = out.shell.current_connection().database.engine().recovery_report();
  // Three things must hold: the report could be read, there is one, and a log was replayed.
  // Otherwise the zeros stay, and report_log_recovery adds nothing.
  if (report && *report && (*report)->recovered) {
    out.report = **report;
    out.strays = stray_log_segments(opened, out.report.end_sequence, out.report.end_lsn);
  }
  return out;
}

// What the open's log recovery did, added to the output.
void report_log_recovery(cli::CommandOutput& output, const engine::RecoveryReport& report,
                         const std::vector<std::uint64_t>& strays) {
  // The JSON fields and the text are both filled in here, whichever form is printed later.
  if (recovery_applies(report)) {
    const auto count = [](std::uint64_t n) { return Json::integer(static_cast<std::int64_t>(n)); };
    output.fields.emplace_back("recovered", Json::object({{"records_scanned", count(report.records_scanned)},
                                                          {"records_applied", count(report.records_applied)},
                                                          {"records_dropped", count(report.records_dropped)},
                                                          {"transactions_committed", count(report.transactions_committed)},
                                                          {"transactions_discarded", count(report.transactions_discarded)}}));
  }
  if (!strays.empty()) {
    Json::Array numbers;
    // JSON carries the plain number, 7, where the text shows it as 0000000007.
    for (std::uint64_t sequence : strays) numbers.push_back(Json::integer(static_cast<std::int64_t>(sequence)));
    output.fields.emplace_back("stray_log_segments", Json::array(std::move(numbers)));
  }
  append_recovery_sentences(output.text, report, strays);
}

}  // namespace

// The form of the output does not affect the status. Besides 3 for unsupported and 1 for other
// failures, an interrupted command answers with the exit status kept for interrupts.
int print_failure(const CommandError& error, bool json, std::string_view command) {
  if (json) {
    print_out(error.to_json(command).write_pretty(0) + "\n");
  } else {
    print_err(error.to_text() + "\n");
  }
  if (error.kind == ErrorKind::Interrupted) return cli::kInterruptedExit;
  return error.kind == ErrorKind::Unsupported ? 3 : 1;
}

namespace {

// Declared ahead because run_command, which stands outside the unnamed namespace, calls it before
// its definition.
int run_parsed_command(const CommandSpec& command, const Invocation& invocation, const cli::Arguments& arguments);

}  // namespace

int run_command(const CommandSpec& command, const Invocation& invocation) {
  const std::string name(command.name);
  std::expected<cli::Arguments, std::string> arguments = read_words(command, invocation.args);
  if (!arguments) {
    // Refused words are answered in plain text with the usage line, even under --json.
    print_err(arguments.error() + "\nUsage: " + cli::usage_line(command) + "\n");
    return 2;
  }
  // Memory the system refuses ends the command with the out-of-memory error,
  // as a statement that runs out of it does.
  try {
    return run_parsed_command(command, invocation, *arguments);
  } catch (const std::bad_alloc&) {
    // By now the unwinding has destroyed the opened shell, so its memory is released before the
    // error is put together.
    return print_failure(CommandError::from_db(DbError::primary(PrimaryCode::NoMem)), invocation.json, name);
  }
}

namespace {

// The order matters: missing arguments are found before a file is touched, the shell gets its
// settings and its cancel flag before the step runs, and the recovery is added before the output
// is written.
int run_parsed_command(const CommandSpec& command, const Invocation& invocation, const cli::Arguments& arguments) {
  const std::string name(command.name);

  // A required argument left out is a fault of the command line, as a misspelt one is.
  // (A command not built yet says so first.)
  if (std::optional<CommandError> missing =
          cli::waits_for_a_later_build(command.handler) ? std::nullopt : cli::missing_argument(command, arguments)) {
    // The status print_failure returns is dropped on purpose, since a fault of the command line
    // ends with 2 and not with 1.
    print_failure(*missing, invocation.json, name);
    return 2;
  }

  // create and migrate make or read their own files.
  const std::string path = name == "create" || name == "migrate" ? ":memory:" : invocation.db;
  // The third and fifth arguments differ by command: one that only reads needs an existing file,
  // and encrypt opens its database without the stored key.
  std::expected<OpenedShell, CommandError> opened =
      open_for_command(path, !invocation.readonly, invocation.root, command.effect != cli::CommandEffect::Reads,
                       name == "encrypt");
  if (!opened) return print_failure(opened.error(), invocation.json, name);
  // A reference into opened, which therefore has to live until the command has run and its output
  // is printed.
  cli::Shell& shell = opened->shell;
  shell.default_limit = invocation.limit;
  shell.table_null_text = invocation.null_text;

  // Ctrl-C from here on cancels the running statement.
  cli::interrupt_flags().add(shell.cancel_flag);
  // The cancel flag is registered first, so an interrupt that comes right after this call already
  // finds it.
  cli::handle_interrupts();

  cli::CommandResult result = cli::run_step(command, shell, arguments);
  if (!result) return print_failure(result.error(), invocation.json, name);
  // A failed command has returned by now, so a recovery is reported only along with a result.
  report_log_recovery(*result, opened->report, opened->strays);
  if (invocation.json) {
    print_out(result->to_json().write_pretty(0) + "\n");
  } else if (!result->text.empty()) {
    // A command without text prints nothing at all, not even an empty line.
    print_out(result->text + "\n");
  }
  return 0;
}

}  // namespace

}  // namespace qv::front
