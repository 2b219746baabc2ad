// The key-file reader, in a file of its own: the shell program links it
// without the rest of the command layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/arguments.h"
#include "cli/text.h"
#include "vfs/os/open_file.h"

namespace qv::cli {
namespace {

// A key or passphrase is short: a file past this is not a key file.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

}  // namespace

std::expected<EncryptionKey, std::string> read_key_file(std::string_view path) {
  const std::string name(path);
  const auto cannot = [&](std::string_view description) {
    return std::unexpected("cannot read the key file " + name + ": " + std::string(description));
  };
  // Opened once, beneath the confinement root when there is one.
  VfsResult<int> opened = os::open_file(DbPath::from(name), O_RDONLY, 0);
  if (!opened) return cannot(opened.error().message);
  const int fd = *opened;
  const auto too_big = [&] {
    return std::unexpected("the key file " + name + " is larger than " + std::to_string(kKeyFileLimit) + " bytes");
  };
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kKeyFileLimit) {
    ::close(fd);
    return too_big();
  }
  // A key is read into room reserved once: no copy of it is left behind in
  // memory a growing buffer gave back. A stream is read to one byte past the limit.
  std::string body(kKeyFileLimit + 1, '\0');
  std::size_t length = 0;
  int failure = 0;
  while (length < body.size()) {
    const ssize_t got = ::read(fd, body.data() + length, body.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = errno;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  const auto wipe = [&] {
    volatile char* bytes = body.data();
    for (std::size_t i = 0; i < body.size(); ++i) bytes[i] = 0;
  };
  if (failure != 0) {
    wipe();
    return cannot(std::strerror(failure));
  }
  if (length > kKeyFileLimit) {
    wipe();
    return too_big();
  }
  body.resize(length);
  if (!text::is_valid(body)) {
    wipe();
    return cannot("stream did not contain valid UTF-8");
  }
  std::size_t end = body.size();
  while (end > 0 && (body[end - 1] == '\r' || body[end - 1] == '\n')) --end;
  if (end == 0) {
    wipe();
    return std::unexpected("the key file " + name + " is empty");
  }
  EncryptionKey key = EncryptionKey::parse(std::string_view(body).substr(0, end));
  wipe();
  return key;
}

}  // namespace qv::cli
