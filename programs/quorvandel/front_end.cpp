#include "front_end.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "base/version.h"
#include "cli/process_key.h"
#include "command_layer.h"
#include "hand_over.h"
#include "invocation.h"
#include "runner.h"
#include "std_streams.h"
#include "suggestions.h"
#include "usage.h"
#include "vfs/path.h"

namespace qv::front {

namespace {

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

// `quorvandel <command> ... --help`: the help command for the first word that
// names a command, when a help word stands anywhere on the line.
std::optional<int> help_for_a_command(const std::vector<std::string>& words) {
  bool asked = false;
  for (const std::string& word : words) asked = asked || is_help_word(word);
  if (!asked) return std::nullopt;
  for (const std::string& word : words) {
    const CommandEntry* entry = lookup_command(word);
    if (!entry) continue;
    Invocation help;
    help.command = "help";
    help.args.push_back(std::string(command_name(*entry)));
    return run_command(*lookup_command("help"), help);
  }
  return std::nullopt;
}

// The key from --key-file, $QUORVANDEL_KEY_FILE or $QUORVANDEL_KEY, the first
// that applies, put into the process's key slot; a key file that cannot be
// read comes back as its message. The key file is read before --root
// confines the process, and is served to nothing afterwards.
std::optional<std::string> settle_key(const Invocation& invocation) {
  std::optional<std::string_view> root;
  if (invocation.root) root = *invocation.root;
  std::expected<std::optional<EncryptionKey>, cli::KeyRefusal> key = cli::key_from_sources(invocation.key_file, root);
  if (!key && !key.error().error_class.empty())
    return "Error [" + key.error().error_class + "]: " + key.error().message;
  if (!key) return (key.error().environment ? "Error: " : "") + key.error().message;
  store_key(std::move(*key));
  return std::nullopt;
}

// The words the shell command hands over: the database first when one was
// given, then the read-only switch, the key file and the root as given (the
// shell program refuses --root), then the command's own words.
std::vector<std::string> shell_words(const Invocation& invocation) {
  std::vector<std::string> words;
  if (invocation.db_given) words.push_back(invocation.db);
  if (invocation.readonly) words.push_back("--readonly");
  if (invocation.key_file) {
    words.push_back("--key-file");
    words.push_back(*invocation.key_file);
  }
  if (invocation.root) {
    words.push_back("--root");
    words.push_back(*invocation.root);
  }
  words.insert(words.end(), invocation.args.begin(), invocation.args.end());
  return words;
}

}  // namespace

int run_front_end(const std::vector<std::string>& words) {
  if (std::optional<int> status = help_for_a_command(words)) return *status;
  if (words.empty()) {
    print_usage();
    return 0;
  }
  if (words.front() == "-V" || words.front() == "--version") {
    print_out("quorvandel " + std::string(kSystemVersion) + "\n");
    return 0;
  }
  if (words.size() == 1 && (is_help_word(words.front()) || words.front() == "help")) {
    print_usage();
    return 0;
  }

  Invocation defaults;
  if (std::optional<std::string> db = environment("QUORVANDEL_DB")) defaults.db = std::move(*db);
  std::variant<Invocation, OptionRefusal> read = read_global_options(words, std::move(defaults));
  if (const OptionRefusal* refused = std::get_if<OptionRefusal>(&read)) {
    print_err(refused->message + "\n");
    return 2;
  }
  const Invocation& invocation = std::get<Invocation>(read);
  if (std::optional<std::string> refused = settle_key(invocation)) {
    print_err(*refused + "\n");
    return 2;
  }
  if (!invocation.command) {
    print_usage();
    return 2;
  }

  const std::string& word = *invocation.command;
  const CommandEntry* entry = lookup_command(word);
  if (!entry) {
    if (names_database_file(word)) return launch_shell(words);
    suggest_command(word);
    return 2;
  }
  const std::string_view name = command_name(*entry);
  if (name == "shell") return launch_shell(shell_words(invocation));
  // The key is held: only the shell program, a process of its own, reads the
  // variable again; nothing this process starts inherits it.
  cli::forget_key_variable();
  if (name == "mcp") return serve_mcp_command(invocation);
  if (name == "create" && invocation.db_given) {
    print_err("create takes its database path as its argument and does not accept --db.\n");
    return 2;
  }
  return run_command(*entry, invocation);
}

}  // namespace qv::front
