#pragma once
// A whole file read into memory, for the dot-commands that take one. The file
// is opened once, beneath the process's confinement root when there is one,
// and read through that descriptor: the file checked is the file read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::cli {

// The longest line the shell takes from a file or its input: SQLite's limit
// on the length of one SQL statement. A source without line ends (such as
// /dev/zero) fails here, with memory left to say so.
std::size_t longest_input_line();

// Why a read of lines stopped: the system's error number, or (error 0) the
// line, counted from 1, that ran past the bound.
struct LineReadFailure {
  int error = 0;
  std::uint64_t long_line = 0;
};

// The longest run without a line end, and the line it is on, as chunks arrive.
struct LineWatch {
  char line_end;
  std::size_t longest;
  std::size_t run = 0;
  std::uint64_t line = 1;

  // False once the run since the last line end is longer than the bound.
  bool take(std::string_view chunk);
};

// The file's bytes, or the system's error number.
std::expected<std::string, int> read_file(const std::string& path);
// The file's bytes; none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::string& path);
// The file's bytes, refused once a run of more than `longest` bytes holds no
// `line_end` byte.
std::expected<std::string, LineReadFailure> read_file_lines(const std::string& path, char line_end,
                                                           std::size_t longest);

}  // namespace qv::cli
