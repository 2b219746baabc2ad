/*
 * Finds a command by name, writes its usage line and looks up an argument. The searches are
 * linear, the first match wins, and a null pointer means there is none.
 */
#include "cli/command_table.h"

namespace qv::cli {

namespace {

constexpr std::string_view kToolPrefix = "quorvandel_";

// Case counts, but "a-b" equals "a_b", as each '-' is read as '_' on both sides.
bool same_name(std::string_view entry, std::string_view wanted) {
  if (entry.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const char a = entry[i] == '-' ? '_' : entry[i];
    const char b = wanted[i] == '-' ? '_' : wanted[i];
    if (a != b) return false;
  }
  return true;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  // The tool prefix is dropped once; written with '-' it is the same prefix,
  // since '-' and '_' compare equal everywhere in a name.
  if (name.size() >= kToolPrefix.size() && same_name(name.substr(0, kToolPrefix.size()), kToolPrefix))
    name.remove_prefix(kToolPrefix.size());
  // The pointer leads into COMMANDS itself, so callers must not free it.
  for (const CommandSpec& command : COMMANDS)
    if (same_name(command.name, name)) return &command;
  return nullptr;
}

std::string usage_line(const CommandSpec& command) {
  std::string out = "quorvandel ";
  out += command.name;
  for (const OptionSpec& option : command.options) {
    const std::string name(option.name);
    // Brackets mark what may be left out: a required positional x gives " <x>", an optional named
    // one " [--x <x>]".
    if (option.positional) out += option.required ? " <" + name + ">" : " [" + name + "]";
    else out += option.required ? " --" + name + " <" + name + ">" : " [--" + name + " <" + name + ">]";
  }
  return out;
}

// The pointer refers into the caller's list and is valid only while that list is alive and
// unchanged.
const Json* argument(const Arguments& arguments, std::string_view name) {
  for (const auto& [key, value] : arguments)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace qv::cli
