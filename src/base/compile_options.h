#pragma once
// The options the engine reports itself built with, in SQLite's vocabulary.

#include <span>
#include <string_view>

namespace qv {

// The option names in the order PRAGMA compile_options lists them.
std::span<const std::string_view> compile_options();

// True when `name`, less a leading "SQLITE_", is exactly one of the options
// (case-sensitive, "=value" included).
bool compile_option_used(std::string_view name);

}  // namespace qv
