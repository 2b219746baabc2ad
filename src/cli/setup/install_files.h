#pragma once
// The direct file writes of the installation: a file replaced whole by a
// synced temporary file renamed over it, and directory creation.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qv::cli::setup {

// Creates the directory and its missing parents (0777 before the mask); the
// error text on failure.
std::expected<void, std::string> create_directories(const std::string& path);

// Writes the bytes to "<path>.partial-<pid>" beside the path, flushes them to
// the device and renames the file over the path, which is never removed first:
// a process that has the old file loaded keeps it, a power cut leaves the old
// file or the new one. The error text on failure (the temporary file removed).
std::expected<void, std::string> replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

// The same for a copy of another file, read in pieces.
std::expected<void, std::string> replace_with_copy(const std::string& path, const std::string& source);

}  // namespace qv::cli::setup
