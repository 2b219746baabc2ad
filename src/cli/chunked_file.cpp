/*
 * Opens a file read-only and serves its bytes in pieces through one owned descriptor, where -1
 * means none. Opening decides once whether the file is regular. Reads then either use pread at the
 * tracked offset or a plain read, and a rewind merely resets that offset.
 */
#include "cli/chunked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vfs/os/open_file.h"
#include "vfs/path.h"

namespace qv::cli {

std::expected<ChunkedFile, int> ChunkedFile::open(const std::string& path) {
  const std::expected<int, int> fd = os::open_file_or_errno(DbPath::from(path), O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  struct stat status{};
  // A failed fstat counts as not regular: reading still works, but rewind is refused.
  const bool regular = ::fstat(*fd, &status) == 0 && S_ISREG(status.st_mode);
  return ChunkedFile(*fd, regular);
}

// The source is left with -1, so its destructor closes nothing.
ChunkedFile::ChunkedFile(ChunkedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), rereadable_(other.rereadable_), offset_(other.offset_) {}

ChunkedFile& ChunkedFile::operator=(ChunkedFile&& other) noexcept {
  // Without this test, moving an object onto itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    rereadable_ = other.rereadable_;
    offset_ = other.offset_;
  }
  return *this;
}

ChunkedFile::~ChunkedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, int> ChunkedFile::read(std::span<char> into) {
  for (;;) {
    // A regular file is read at its own offset, so a rewind needs no seek.
    const ssize_t got = rereadable_ ? ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset_))
                                    : ::read(fd_, into.data(), into.size());
    // A signal before data arrives is no failure; the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    offset_ += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::expected<void, int> ChunkedFile::rewind() {
  if (!rereadable_) return std::unexpected(ESPIPE);
  offset_ = 0;
  return {};
}

}  // namespace qv::cli
