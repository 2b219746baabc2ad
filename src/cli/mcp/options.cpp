/*
 * Turns the command line and environment into server options and an installed key, then starts the
 * server. The root is looked up in a first pass, because a key file named before --root must be
 * confined by it as well. The second pass applies the options in order, installing a key file as
 * soon as it is met. The environment's key is turned to only when that pass met no key file.
 */
#include "cli/mcp/options.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/version.h"
#include "cli/limit.h"
#include "cli/mcp/serve.h"
#include "cli/process_key.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli::mcp {

const std::string_view kMcpUsage =
    "quorvandel-mcp - serve quorvandel's commands to an agent over MCP (stdio)\n"
    "\n"
    "Usage: quorvandel-mcp [options]\n"
    "\n"
    "  -d, --db PATH   the database to serve (or $QUORVANDEL_DB; :memory: by default)\n"
    "      --readonly  refuse every statement that would change something\n"
    "      --key-file F  open the database encrypted, with the key in file F\n"
    "                    (or $QUORVANDEL_KEY; see docs/encryption.md)\n"
    "      --root DIR  refuse every path that resolves outside DIR (links followed)\n"
    "      --limit N   how many rows a call gets back when it does not say (default 200)\n"
    "  -V, --version   print the version and stop\n"
    "  -h, --help      print this\n"
    "\n"
    "It speaks JSON-RPC 2.0 over standard input and output, one object per line.\n"
    "Configure it in an MCP client as:\n"
    "  {\"command\": [\"quorvandel-mcp\", \"--db\", \"app.tvb\"]}\n";

namespace {

// Usage and version: 0 once written, else the failure said on standard error.
int print_out(std::string_view text) {
  // The flush is part of the test, since buffered text may fail only when it is really written.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return 0;
  // errno is saved at once, before the calls that follow can change it.
  const int error = errno;
  std::fprintf(stderr, "quorvandel-mcp: failed printing to stdout: %s\n", std::strerror(error));
  return 1;
}

bool any_of(const std::vector<std::string>& arguments, std::string_view a, std::string_view b) {
  for (const std::string& argument : arguments)
    if (argument == a || argument == b) return true;
  return false;
}

// The value of the last --root, read as the options are: the words after
// options that take a value are that value.
std::optional<std::string> root_option(const std::vector<std::string>& arguments) {
  std::optional<std::string> root;
  // A trailing --root has no value and is passed over here; parse_mcp_options refuses it later. In
  // "--db --root --root /srv" the first --root is the database path and the second gives /srv.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--root") root = arguments[i + 1];
    if (word == "-d" || word == "--db" || word == "--key-file" || word == "--root" || word == "--limit") ++i;
  }
  return root;
}

}  // namespace

std::expected<void, std::string> install_process_key(std::optional<std::string_view> key_file,
                                                     std::optional<std::string_view> root) {
  // Finding no key at all is not a refusal: it comes back as an empty optional, which is stored
  // like a key.
  std::expected<std::optional<EncryptionKey>, KeyRefusal> key = key_from_sources(key_file, root);
  if (!key) return std::unexpected(std::move(key.error().message));
  // A process holding a key leaves no core image and admits no debugger of
  // its own user: either would hold the key's bytes.
  if (*key) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  KeySlot::store(std::move(*key));
  forget_key_variable();
  return {};
}

std::expected<McpOptions, std::string> parse_mcp_options(const std::vector<std::string>& arguments) {
  McpOptions options;
  // The environment only changes the default, so a --db on the line replaces it. A value that is
  // not valid text is ignored and the in-memory default stays.
  if (const char* db = std::getenv("QUORVANDEL_DB"); db && text::is_valid(db)) options.db = db;
  bool key_file_met = false;
  // Under --root a key file is confined too, wherever on the line the root stands.
  const std::optional<std::string> root = root_option(arguments);
  std::optional<std::string_view> key_root;
  // key_root is a view into root, so root has to outlive each install_process_key call below.
  if (root) key_root = *root;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // Only the presence of a next word counts, not its look: "--db --readonly" names a database
    // "--readonly". root_option steps over values by the same rule, and its list of options that
    // take a value must match this loop.
    const bool has_value = i + 1 < arguments.size();
    if (word == "-d" || word == "--db") {
      if (!has_value) return std::unexpected("--db needs a path.");
      options.db = arguments[++i];
    } else if (word == "--readonly") {
      options.readonly = true;
    } else if (word == "--key-file") {
      if (!has_value) return std::unexpected("--key-file needs a path.");
      key_file_met = true;
      if (std::expected<void, std::string> installed = install_process_key(arguments[++i], key_root); !installed)
        return std::unexpected(std::move(installed.error()));
    } else if (word == "--root") {
      if (!has_value) return std::unexpected("--root needs a directory.");
      options.root = arguments[++i];
    } else if (word == "--limit") {
      if (!has_value) return std::unexpected("--limit needs a number.");
      const std::string& value = arguments[++i];
      // The number is checked for form only; the row ceiling is applied when the server opens its
      // shell.
      const std::optional<std::uint64_t> limit = parse_limit(value);
      if (!limit) return std::unexpected("--limit wants a number, not '" + value + "'.");
      options.limit = *limit;
    } else {
      return std::unexpected("'" + word + "' is not an option this server takes.");
    }
  }
  // This waits until the whole line is read, because a --key-file may stand anywhere on it and
  // takes the place of the environment's key.
  if (!key_file_met)
    if (std::expected<void, std::string> installed = install_process_key(std::nullopt, key_root); !installed)
      return std::unexpected(std::move(installed.error()));
  return options;
}

int run_mcp_program(const std::vector<std::string>& arguments) {
  // Help and version are answered before parsing, so they touch no key and work beside options
  // that would be refused. Help wins when both are given.
  if (any_of(arguments, "-h", "--help")) return print_out(kMcpUsage);
  if (any_of(arguments, "-V", "--version")) return print_out("quorvandel-mcp " + std::string(kSystemVersion) + "\n");
  std::expected<McpOptions, std::string> options = parse_mcp_options(arguments);
  if (!options) {
    std::fprintf(stderr, "quorvandel-mcp: %s\n", options.error().c_str());
    // A refused command line exits with 2, which sets it apart from the 1 of a failed print.
    return 2;
  }
  return serve_mcp(*options);
}

}  // namespace qv::cli::mcp
