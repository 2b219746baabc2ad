#include "cli/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vfs/os/open_file.h"

namespace qv::cli {

std::expected<std::string, int> read_file(const std::string& path) {
  const std::expected<int, int> fd = os::open_file_or_errno(DbPath::from(path), O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(*fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int failure = errno;
      ::close(*fd);
      return std::unexpected(failure);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(*fd);
  return bytes;
}

std::optional<std::string> read_file_bytes(const std::string& path) {
  std::expected<std::string, int> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qv::cli
