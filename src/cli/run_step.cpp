/*
 * Runs one command's handler behind a fixed series of checks and turns each refusal into a
 * CommandError. The order matters: the database named by "db" is opened first, then the read-only
 * rule and the required options are checked, and only after that is the cancel flag cleared and
 * the budget armed around the handler. A database opened here stays open even when a later check
 * refuses the command.
 */
#include "cli/run_step.h"

#include <chrono>
#include <new>

#include "base/error.h"
#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"

namespace qv::cli {

std::optional<CommandError> missing_argument(const CommandSpec& command, const Arguments& arguments) {
  // Only presence is tested, in the order of the command's option list, so the first gap is the
  // one reported.
  for (const OptionSpec& option : command.options)
    if (option.required && !argument(arguments, option.name))
      return CommandError::of(ErrorKind::InvalidState, "'" + std::string(command.name) + "' needs '" +
                                                           std::string(option.name) + "'. Usage: " + usage_line(command));
  return std::nullopt;
}

CommandResult run_step(const CommandSpec& command, Shell& shell, const Arguments& arguments) {
  if (const Json* db = argument(arguments, "db"); db && db->is_text())
    if (std::expected<void, CommandError> opened = open_command_database(shell, db->as_text()); !opened)
      return std::unexpected(std::move(opened.error()));
  if (shell.command_read_only && command.effect == CommandEffect::Writes)
    return std::unexpected(CommandError::of(
        ErrorKind::Readonly, "'" + std::string(command.name) + "' changes the database, and this is read only."));
  // A command not built yet says so before asking for its arguments.
  if (!waits_for_a_later_build(command.handler))
    if (std::optional<CommandError> missing = missing_argument(command, arguments))
      return std::unexpected(std::move(*missing));
  const auto started = std::chrono::steady_clock::now();
  // Clears a cancellation left over from earlier work so that it does not carry into this command,
  // unless the caller asked to keep it.
  if (!shell.keep_cancel_flag) shell.cancel_flag->store(false);
  CommandResult result = [&]() -> CommandResult {
    const budget::Guard armed = budget::arm_as_it_stands(shell.budget_settings, shell.cancel_flag);
    // Memory the system refuses fails the command (a served one too) with the
    // out-of-memory error, as a statement that runs out of it does.
    try {
      return command.handler(shell, arguments);
    } catch (const std::bad_alloc&) {
      return std::unexpected(CommandError::from_db(DbError::primary(PrimaryCode::NoMem)));
    }
  }();
  // Zero means the handler reported no time of its own; a time it did set is kept. An elapsed
  // 2,500,000 nanoseconds becomes 2.5.
  if (result && result->elapsed_ms == 0) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    result->elapsed_ms =
        elapsed.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(elapsed).count();
  }
  return result;
}

}  // namespace qv::cli
