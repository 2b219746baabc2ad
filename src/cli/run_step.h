#pragma once
// One command run for a front end: the database it names made current, a
// writing command refused on a read-only front end, required options
// checked, the statement budget armed around the handler.

#include <optional>

#include "cli/command_table.h"

namespace qv::cli {

// The refusal of a command whose required option was not given; none when all were.
std::optional<CommandError> missing_argument(const CommandSpec& command, const Arguments& arguments);

CommandResult run_step(const CommandSpec& command, Shell& shell, const Arguments& arguments);

}  // namespace qv::cli
