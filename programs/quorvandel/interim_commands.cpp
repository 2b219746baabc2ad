// Stand-ins for the command layer until it is linked in.
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "command_layer.h"
#include "command_names.h"
#include "runner.h"
#include "std_streams.h"

namespace qv::cli {
struct CommandSpec {
  std::string_view name;
};
}  // namespace qv::cli

namespace qv::front {

namespace {
// The one place the key is held, made on first use; an empty optional means that no key is stored.
std::optional<EncryptionKey>& slot() {
  static std::optional<EncryptionKey> key;
  return key;
}
// Compares two names with '-' and '_' taken as the same character, so data-only equals data_only;
// letter case still counts.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '-' ? '_' : a[i];
    const char y = b[i] == '-' ? '_' : b[i];
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const CommandEntry* lookup_command(std::string_view word) {
  // Built once, on the first call, and not changed afterwards, so the pointers handed out stay
  // valid until the program ends.
  static std::vector<CommandEntry> entries = [] {
    std::vector<CommandEntry> out;
    for (const CommandName& c : command_names()) out.push_back({c.name});
    return out;
  }();
  // The prefix is 11 characters long, so quorvandel_run is looked up as run.
  if (word.size() > 10 && word.starts_with("quorvandel_")) word.remove_prefix(11);
  for (const CommandEntry& e : entries) {
    if (same_name(e.name, word)) return &e;
  }
  return nullptr;
}

std::string_view command_name(const CommandEntry& entry) { return entry.name; }

std::expected<EncryptionKey, std::string> key_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the key file " + path + ": No such file or directory (os error 2)");
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Only line ends at the end of the file were stripped, so a file of nothing but line breaks is
  // refused here, while spaces go on to the parser as part of the key.
  if (text.empty()) return std::unexpected("the key file " + path + " is empty");
  return EncryptionKey::parse(std::string_view(text));
}

void store_key(std::optional<EncryptionKey> key) { slot() = std::move(key); }

int serve_mcp_command(const Invocation&) {
  print_err("Error [unsupported]: 'mcp' waits for the MCP server, which this build does not have yet.\n  not built yet: the MCP server\n");
  // The same status that run_command below gives for a command that is not wired.
  return 3;
}

int run_command(const CommandEntry& entry, const Invocation&) {
  print_err("Error [unsupported]: '" + std::string(entry.name) + "' is not wired yet.\n");
  return 3;
}

}  // namespace qv::front
