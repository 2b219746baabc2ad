#pragma once
// The names and summaries of the command table, in table order, as the usage
// text and the suggestions read them.

#include <span>
#include <string_view>

namespace qv::front {

struct CommandName {
  std::string_view name;
  std::string_view summary;
  bool built = true;  // false for a command that answers "not built yet"
};

std::span<const CommandName> command_names();

}  // namespace qv::front
