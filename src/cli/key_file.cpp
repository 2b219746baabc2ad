// The key-file reader, in a file of its own: the shell program links it
// without the rest of the command layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypt/secret_memory.h"
#include "cli/arguments.h"
#include "cli/text.h"
#include "vfs/os/open_file.h"
#include "vfs/withheld.h"

namespace qv::cli {
namespace {

// A key or passphrase is short: a file past this is not a key file.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

}  // namespace

std::expected<EncryptionKey, std::string> read_key_file(std::string_view path, std::string_view shown) {
  const std::string name(shown.empty() ? path : shown);
  const auto cannot = [&](std::string_view description) {
    return std::unexpected("cannot read the key file " + name + ": " + std::string(description));
  };
  // Opened once, beneath the confinement root when there is one; a key file
  // read before is read again.
  VfsResult<int> opened = [&] {
    withheld::KeyFileRead reading;
    return os::open_file(DbPath::from(std::string(path)), O_RDONLY, 0);
  }();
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
  // Whatever the process serves from now on (fsdir, zipfile, imports, reads)
  // never reaches this file, by whichever name or link.
  if (S_ISREG(info.st_mode)) withheld::withhold(fd);
  // Read into secret memory reserved once, out of core dumps and wiped when
  // it goes: no copy of the key is left in memory a growing buffer gave back.
  // A stream is read to one byte past the limit.
  crypt::SecretBytes body(kKeyFileLimit + 1);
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
  if (failure != 0) return cannot(std::strerror(failure));
  if (length > kKeyFileLimit) return too_big();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), length);
  if (!text::is_valid(text)) return cannot("stream did not contain valid UTF-8");
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  if (end == 0) return std::unexpected("the key file " + name + " is empty");
  return EncryptionKey::parse(text.substr(0, end));
}

}  // namespace qv::cli
