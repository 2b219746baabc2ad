#pragma once
// The one table of the 34 commands the main program and the MCP server
// share: names, summaries, descriptions, options, effects and handlers.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/json.h"
#include "cli/output.h"

namespace qv::cli {

struct Shell;

enum class OptionKind : std::uint8_t { Text = 0, Integer = 1, Boolean = 2, JsonArray = 3 };
enum class CommandEffect : std::uint64_t { Reads = 0, Writes = 1, Depends = 2 };

// The ordered (name, value) pairs a front end hands a handler.
using Arguments = std::vector<std::pair<std::string, Json>>;
using CommandResult = std::expected<CommandOutput, CommandError>;
using Handler = CommandResult (*)(Shell& shell, const Arguments& arguments);

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  OptionKind kind = OptionKind::Text;
  bool required = false;
  bool positional = false;
};

struct CommandSpec {
  std::string_view name;
  std::string_view summary;
  std::string_view description;
  std::span<const OptionSpec> options;
  Handler handler = nullptr;
  std::optional<std::string_view> mcp_excluded;
  CommandEffect effect = CommandEffect::Reads;
};

extern const std::span<const CommandSpec> COMMANDS;

// The entry a command or tool name denotes: one "quorvandel_" prefix dropped,
// '-' and '_' equal, case significant.
const CommandSpec* find_command(std::string_view name);
// "quorvandel query <sql> [--params <params>] ...".
std::string usage_line(const CommandSpec& command);
// The first argument of that name, or none.
const Json* argument(const Arguments& arguments, std::string_view name);

}  // namespace qv::cli
