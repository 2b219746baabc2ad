#pragma once
// The MCP server's command line: its options, usage text and the key it
// puts into the process's key slot.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli::mcp {

struct McpOptions {
  std::string db = ":memory:";
  bool readonly = false;
  std::optional<std::string> root;
  std::uint64_t limit = 200;
};

extern const std::string_view kMcpUsage;

// The options, the key slot filled; the message of the first refusal.
std::expected<McpOptions, std::string> parse_mcp_options(const std::vector<std::string>& arguments);
// Puts the key of the file, or of the environment without one, into the
// process's key slot; the slot is left alone on a refusal. Under `root` the
// key file is admitted and opened beneath it.
std::expected<void, std::string> install_process_key(std::optional<std::string_view> key_file,
                                                     std::optional<std::string_view> root = {});

// The program's work on its arguments (without the program name): usage,
// version, the command line, then the server; the exit status.
int run_mcp_program(const std::vector<std::string>& arguments);

}  // namespace qv::cli::mcp
