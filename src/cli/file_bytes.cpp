/*
 * Reads a whole file into one string, in chunks of up to 64 KiB, for three public readers that
 * differ in how they report failure and whether they bound line length. They all go through
 * read_watched, which owns the descriptor and closes it on each way out after a successful open. A
 * LineWatch, when given, sees each chunk before it is stored, so an endless line stops the read
 * early.
 */
#include "cli/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/limits.h"
#include "vfs/os/open_file.h"

namespace qv::cli {

std::size_t longest_input_line() { return static_cast<std::size_t>(Limit(Limit::SqlLength).default_value()); }

// The run carries over between chunks: with longest 5 and a run of 3 left over, "abc\n" makes 6
// and fails, while "ab\n" makes 5 and passes. The line number moves on only after the check, so on
// failure it still names the long line.
bool LineWatch::take(std::string_view chunk) {
  for (std::size_t at = 0; at < chunk.size();) {
    const void* found = std::memchr(chunk.data() + at, line_end, chunk.size() - at);
    if (!found) {
      run += chunk.size() - at;
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    if (run + (end - at) > longest) return false;
    run = 0;
    ++line;
    at = end + 1;
  }
  return run <= longest;
}

namespace {

std::expected<std::string, LineReadFailure> read_watched(const std::string& path, LineWatch* watch) {
  const std::expected<int, int> fd = os::open_file_or_errno(DbPath::from(path), O_RDONLY, 0);
  if (!fd) return std::unexpected(LineReadFailure{fd.error(), 0});
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(*fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, since close may overwrite errno.
      const int failure = errno;
      ::close(*fd);
      return std::unexpected(LineReadFailure{failure, 0});
    }
    if (got == 0) break;
    const std::string_view arrived(chunk, static_cast<std::size_t>(got));
    if (watch && !watch->take(arrived)) {
      ::close(*fd);
      return std::unexpected(LineReadFailure{0, watch->line});
    }
    bytes.append(arrived);
  }
  ::close(*fd);
  return bytes;
}

}  // namespace

std::expected<std::string, int> read_file(const std::string& path) {
  std::expected<std::string, LineReadFailure> bytes = read_watched(path, nullptr);
  if (!bytes) return std::unexpected(bytes.error().error);
  return std::move(*bytes);
}

std::expected<std::string, LineReadFailure> read_file_lines(const std::string& path, char line_end,
                                                           std::size_t longest) {
  LineWatch watch{line_end, longest};
  return read_watched(path, &watch);
}

std::optional<std::string> read_file_bytes(const std::string& path) {
  std::expected<std::string, int> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qv::cli
