#include "command_names.h"

#include <vector>

#include "cli/command_table.h"

namespace qv::front {

std::span<const CommandName> command_names() {
  static const std::vector<CommandName> names = [] {
    std::vector<CommandName> out;
    for (const cli::CommandSpec& command : cli::COMMANDS) out.push_back({command.name, command.summary});
    return out;
  }();
  return names;
}

}  // namespace qv::front
