/*
 * Puts files in place as a whole: new content goes to a temporary file in the same directory,
 * which is then renamed over the target. replace_through owns that sequence and the clean-up, and
 * its two callers differ only in the fill step that writes the content to the open descriptor. A
 * failed step stores its errno in `error` at once, since the close and unlink that follow may
 * change errno.
 */
#include "cli/setup/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "remote/errors.h"

namespace qv::cli::setup {

namespace {

std::string error_text(int number) { return remote::os_error_text(number); }

// Goes on after a short write until the whole range is out; an empty range succeeds without a
// call. A write that returns 0 sets no errno, so EIO is reported.
bool write_whole(int fd, const std::uint8_t* bytes, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Fills a fresh temporary file beside the path through `fill`, syncs it and
// renames it over the path.
template <class Fill>
std::expected<void, std::string> replace_through(const std::string& path, Fill fill) {
  const std::string temporary = path + ".partial-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error_text(errno));
  int error = 0;
  bool ok = fill(fd, error);
  if (ok) {
    int synced = 0;
    // The data must reach the device before the rename; otherwise a power cut could leave the
    // final name on an incomplete file.
    while ((synced = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    if (synced != 0) {
      error = errno;
      ok = false;
    }
  }
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(error_text(error));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(error_text(error.value()));
  return {};
}

std::expected<void, std::string> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  return replace_through(path, [&](int fd, int& error) { return write_whole(fd, bytes.data(), bytes.size(), error); });
}

std::expected<void, std::string> replace_with_copy(const std::string& path, const std::string& source) {
  return replace_through(path, [&](int fd, int& error) {
    // The target still stands untouched while the source is read, so copying a file onto itself
    // works. A source that does not open fails the fill, and replace_through removes the temporary
    // file.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      error = errno;
      return false;
    }
    std::vector<std::uint8_t> piece(1 << 20);
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(in, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        ok = false;
        break;
      }
      if (n == 0) break;
      if (!write_whole(fd, piece.data(), static_cast<std::size_t>(n), error)) {
        ok = false;
        break;
      }
    }
    ::close(in);
    return ok;
  });
}

}  // namespace qv::cli::setup
