#pragma once
// The tools the server announces: one per command of the command table that
// is served over MCP, with an input schema made from its options.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"
#include "cli/json.h"

namespace qv::cli::mcp {

// "quorvandel_" and the command's name with '-' as '_'.
std::string tool_name(const CommandSpec& command);
// The enumerated values an option takes; empty for an option free of one.
std::span<const std::string_view> option_values(const CommandSpec& command, const OptionSpec& option);
Json tool_entry(const CommandSpec& command);
// The tool objects, in the command table's order, made afresh.
Json tool_list(std::span<const CommandSpec> commands);

}  // namespace qv::cli::mcp
