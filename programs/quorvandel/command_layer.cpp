#include "command_layer.h"

#include <sys/prctl.h>

#include "cli/arguments.h"
#include "cli/command_table.h"
#include "cli/mcp/serve.h"
#include "cli/output.h"
#include "cli/shell.h"
#include "runner.h"

namespace qv::front {

const CommandEntry* lookup_command(std::string_view word) { return cli::find_command(word); }

std::string_view command_name(const CommandEntry& entry) { return entry.name; }

std::expected<EncryptionKey, std::string> key_from_file(const std::string& path) { return cli::read_key_file(path); }

void store_key(std::optional<EncryptionKey> key) {
  // A process holding a key leaves no core image and admits no debugger of
  // its own user: either would hold the key's bytes.
  if (key) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  cli::KeySlot::store(std::move(key));
}

int serve_mcp_command(const Invocation& invocation) {
  return cli::mcp::serve_mcp(cli::mcp::McpOptions{invocation.db, invocation.readonly, invocation.root, invocation.limit});
}

}  // namespace qv::front
