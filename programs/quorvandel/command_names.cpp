/*
 * Flattens the command table once, on the first call, into a list that all callers share.
 */
#include "command_names.h"

#include <vector>

#include "cli/command_table.h"
#include "cli/handlers.h"

namespace qv::front {

std::span<const CommandName> command_names() {
  // Static, so the returned span stays valid after the call.
  static const std::vector<CommandName> names = [] {
    std::vector<CommandName> out;
    for (const cli::CommandSpec& command : cli::COMMANDS)
      out.push_back({command.name, command.summary, !cli::waits_for_a_later_build(command.handler)});
    return out;
  }();
  return names;
}

}  // namespace qv::front
