#pragma once
// Runs one command of the command table for the main program.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_layer.h"
#include "invocation.h"

namespace qv::cli {
struct CommandError;
struct Shell;
class Json;
enum class OptionKind : std::uint8_t;
}  // namespace qv::cli

namespace qv::front {

// Reads the command's own words, opens its database, runs it and prints the
// outcome; the exit status out: 0 ok, 1 failed, 2 refused words, 3 unsupported.
int run_command(const CommandEntry& entry, const Invocation& invocation);

// The boolean words, compared folded: 1 on yes true, 0 no off false.
std::optional<bool> parse_bool(std::string_view word);
// One word as a value of the kind, or the refusal's message.
std::expected<cli::Json, std::string> check_option_value(cli::OptionKind kind, const std::string& word);

// Prints a failed command (its error object on standard output under --json,
// else its text on standard error) and answers 3 for unsupported, else 1.
int print_failure(const cli::CommandError& error, bool json, std::string_view command);

}  // namespace qv::front
