#pragma once
// How handlers take what their callers gave them: required texts, statement
// parameters (inline, from a file or standard input), the SQL literal of one
// parameter, key files, and the database a command names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"
#include "cli/json.h"
#include "cli/output.h"
#include "vfs/confine.h"
#include "vfs/crypt/key.h"

namespace qv::cli {

struct Shell;

inline constexpr std::uint64_t kParamsFileLimit = 1048576;

// The path to use under the root (unchanged without one), or the refusal.
std::expected<std::string, CommandError> confine_path(const std::optional<confine::Root>& root, std::string_view path);
// The refusal text of a path outside the root.
std::string refusal_text(const confine::Refused& refused);

// An integer, or a real without fraction saturated to 64 bits; none for anything else.
std::optional<std::int64_t> whole_number(const Json& value);

std::expected<std::string, CommandError> required_text(const Arguments& arguments, std::string_view name);
// The parameters of 'params' or 'params-file' (a file, or "-" for standard input).
std::expected<std::vector<Json>, CommandError> read_params(const Shell& shell, const Arguments& arguments);
CommandError stdin_error(std::string_view description);
// The SQL literal that stands for one parameter.
std::expected<std::string, CommandError> param_literal(const Json& parameter);
// The engine value of one parameter: "SELECT <literal>" on the current connection.
std::expected<Value, CommandError> param_value(Shell& shell, const Json& parameter);
// The key a key file holds; the failure is a sentence naming the path (or
// `shown`, the name the caller was given, when the path is its resolved form).
// The file is opened once, beneath the process's confinement root when there
// is one, and read into secret memory (base/crypt/secret_memory.h) that is
// wiped as soon as the key is made.
std::expected<EncryptionKey, std::string> read_key_file(std::string_view path, std::string_view shown = {});
// Makes the named database the current one, unless it already is.
std::expected<void, CommandError> open_command_database(Shell& shell, std::string_view path);

}  // namespace qv::cli
