#pragma once
// A whole file read into memory, for the dot-commands that take one. The file
// is opened once, beneath the process's confinement root when there is one,
// and read through that descriptor: the file checked is the file read.

#include <expected>
#include <optional>
#include <string>

namespace qv::cli {

// The file's bytes, or the system's error number.
std::expected<std::string, int> read_file(const std::string& path);
// The file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::string& path);

}  // namespace qv::cli
