#pragma once
// tools/call: the tool found in the command table, its arguments checked
// against the command's options, the command run on the server's shell and
// its outcome wrapped as a tool result.

#include <expected>
#include <string>

#include "cli/command_table.h"
#include "cli/json.h"
#include "cli/mcp/replies.h"

namespace qv::cli::mcp {

// The arguments as the command takes them, or the refusal of the first that does not fit.
std::expected<Arguments, CommandError> check_tool_arguments(const CommandSpec& command, const Json& arguments);
// {"content": [{"type": "text", "text": ...}], "isError": ...}.
Json tool_result(std::string text, bool is_error);
Outcome tool_call(Shell& shell, const Json& params);

}  // namespace qv::cli::mcp
