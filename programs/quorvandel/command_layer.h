#pragma once
// What the front end takes from the command layer: the command table's
// lookup, the key file and key slot, and the MCP server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "invocation.h"
#include "vfs/crypt/key.h"

namespace qv::cli {
struct CommandSpec;
}

namespace qv::front {

using CommandEntry = cli::CommandSpec;

// The command a word names (the MCP tool form of a name included), or none.
const CommandEntry* lookup_command(std::string_view word);
std::string_view command_name(const CommandEntry& entry);

// The key a key file holds, or the message saying why it cannot be read.
std::expected<EncryptionKey, std::string> key_from_file(const std::string& path);
// Replaces the process's key (the one before wiped); every later open takes it.
void store_key(std::optional<EncryptionKey> key);

// The mcp command: serves the command table over standard input and output.
int serve_mcp_command(const Invocation& invocation);

}  // namespace qv::front
