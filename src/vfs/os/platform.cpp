#include "vfs/os/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

namespace os {

std::expected<PathState, int> path_state(const DbPath& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathState::absent();
    return std::unexpected(errno);
  }
  PathState s;
  s.present = true;
  s.read_only = (st.st_mode & 0222) == 0;
  s.regular_file = S_ISREG(st.st_mode);
  return s;
}

std::expected<std::vector<std::string>, int> names_starting_with(const DbPath& directory, std::string_view prefix) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(err);
      break;
    }
    std::string_view n(e->d_name);
    if (n.substr(0, prefix.size()) == prefix) names.push_back(utf8::lossy(n));
  }
  return names;
}

int set_lock(int fd, short type, std::uint64_t start, std::uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  for (;;) {
    if (::fcntl(fd, F_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool lock_refused(int os_error) { return os_error == EACCES || os_error == EAGAIN; }

int whole_file_sync(int fd) {
#ifdef F_FULLFSYNC
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno != EINTR) break;
  }
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#endif
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::uint64_t system_page_size() {
  long p = ::sysconf(_SC_PAGESIZE);
  if (p < 0) return 4096;
  if (p == 0) return 1;
  return static_cast<std::uint64_t>(p);
}

}  // namespace os

namespace platform {

VfsResult<void> system_randomness(MutByteSpan buffer) {
  if (buffer.empty()) return {};
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return vfs_fail(VfsError::from_io(VfsOperation::Read, errno));
  Descriptor guard(fd);
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vfs_fail(VfsError::from_io(VfsOperation::Read, errno));
    }
    if (n == 0) return vfs_fail(code::kMisuse, "/dev/urandom returned no bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

VfsResult<WallTime> wall_clock() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace platform

}  // namespace qv
