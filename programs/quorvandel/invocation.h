#pragma once
// The main program's command line, once its global options are read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/limit.h"

namespace qv::front {

struct Invocation {
  // Every word that is not a global option, an option's value or the command word.
  std::vector<std::string> args;
  std::string db = ":memory:";
  std::string null_text;
  std::optional<std::string> command;
  std::optional<std::string> root;
  std::optional<std::string> key_file;
  std::uint64_t limit = 200;
  bool db_given = false;
  bool json = false;
  bool readonly = false;
};

// The refusal of a global option, as the message printed for it.
struct OptionRefusal {
  std::string message;
};

// Reads the global options wherever they stand, starting from `defaults`
// (which carries the database path the environment gave); the first refusal
// ends the reading.
std::variant<Invocation, OptionRefusal> read_global_options(const std::vector<std::string>& words,
                                                            Invocation defaults);

// A --limit value, read as the MCP server reads its own.
using cli::parse_limit;

}  // namespace qv::front
