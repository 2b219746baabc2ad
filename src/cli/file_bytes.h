#pragma once
// A whole file read into memory, for the dot-commands that take one.

#include <optional>
#include <string>

namespace qv::cli {

// The file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::string& path);

}  // namespace qv::cli
