/*
 * Wraps the POSIX calls for files, directories, byte-range locks, syncing, randomness and time,
 * keeping no state between calls. Errors that are reported come back as errno values from the os
 * functions and as VfsError from the platform ones. Listing and tree removal both open a
 * directory, put it under a Descriptor guard and read it through entries_of, so each return path
 * closes it. Lock setting and lock queries build the same range description, so both speak of
 * identical bytes.
 */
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
    // ENOTDIR means a parent in the path is not a directory, so nothing can exist under that name
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return PathState::absent();
    return std::unexpected(errno);
  }
  PathState s;
  s.present = true;
  // True only when owner, group and others all lack the write bit: 0444 gives true, 0644 gives
  // false. It does not tell whether this process may write.
  s.read_only = (st.st_mode & 0222) == 0;
  s.regular_file = S_ISREG(st.st_mode);
  s.directory = S_ISDIR(st.st_mode);
  return s;
}

std::expected<std::vector<std::string>, int> names_starting_with(const DbPath& directory, std::string_view prefix) {
  auto fd = open_directory_at(AT_FDCWD, directory.empty() ? std::string(".") : directory.bytes());
  if (!fd) return std::unexpected(fd.error());
  Descriptor guard(*fd);
  auto entries = entries_of(*fd);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries) {
    // The raw bytes are compared before the lossy conversion, so a replaced character cannot
    // create or hide a match. A name shorter than the prefix is cut to its own length and compares
    // unequal.
    if (std::string_view(e.name).substr(0, prefix.size()) == prefix) names.push_back(utf8::lossy(e.name));
  }
  return names;
}

std::expected<std::vector<DirectoryEntry>, int> entries_of(int dir_fd) {
  // The stream takes a descriptor of its own, so the caller's stays open.
  int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  // Until fdopendir succeeds the descriptor is still ours to close; afterwards closedir closes it
  // along with the stream.
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return std::unexpected(err);
  }
  std::vector<DirectoryEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(err);
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    DirectoryEntry entry{std::string(n), EntryKind::Other};
    unsigned char type = e->d_type;
    // Some file systems do not fill in the type, so it is looked up; if that fails too, the entry
    // stays listed as Other.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) entry.kind = EntryKind::Directory;
    if (type == DT_REG) entry.kind = EntryKind::File;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<int, int> open_directory_at(int dir_fd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

int make_directory_at(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != EEXIST) return err;
  struct stat st;
  // Flags of 0 follow links, so a link that leads to a directory counts as an existing directory.
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int remove_tree_at(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return 0;
    // With O_NOFOLLOW and O_DIRECTORY, a plain file or a link fails with one of these two,
    // depending on the system; other errors are real failures.
    if (err != ENOTDIR && err != ELOOP) return err;
    // A file or a link: remove the entry itself.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  Descriptor guard(fd);
  // The list is complete before the first removal, so deleting entries cannot disturb the reading.
  // Each level of nesting keeps one descriptor open until its subtree is gone.
  auto entries = entries_of(fd);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    // The listed kind is only a hint: an entry not known as a directory is unlinked first, and
    // EISDIR sends it down the recursive way. One already gone counts as removed.
    int err = e.kind == EntryKind::Directory ? remove_tree_at(fd, e.name)
              : (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) ? 0
              : errno == EISDIR ? remove_tree_at(fd, e.name) : errno;
    if (err != 0) return err;
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

namespace {
// The lock description of a byte range.
struct flock range_lock(short type, std::uint64_t start, std::uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  // For fcntl a length of 0 means up to the end of the file however far it grows, not an empty
  // range.
  fl.l_len = static_cast<off_t>(length);
  return fl;
}
}  // namespace

int set_lock(int fd, short type, std::uint64_t start, std::uint64_t length) {
  struct flock fl = range_lock(type, start, length);
  for (;;) {
    if (::fcntl(fd, F_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int other_process_holds(int fd, short type, std::uint64_t start, std::uint64_t length, bool& held) {
  struct flock fl = range_lock(type, start, length);
  for (;;) {
    if (::fcntl(fd, F_GETLK, &fl) == 0) {
      // F_GETLK overwrites the description with a conflicting lock, or sets only its type to
      // F_UNLCK when there is none. Asking with F_RDLCK therefore finds write locks alone, asking
      // with F_WRLCK finds read locks as well. On an error `held` is left untouched.
      held = fl.l_type != F_UNLCK;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// POSIX lets a system report a conflicting lock with either number.
bool lock_refused(int os_error) { return os_error == EACCES || os_error == EAGAIN; }

int whole_file_sync(int fd) {
#ifdef F_FULLFSYNC
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno != EINTR) break;
  }
  // These two say that the file system does not support the full sync, so plain fsync below takes
  // over; other errors are returned.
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
  // A read may deliver fewer bytes than asked for, so it goes on from `done` until the buffer is
  // full. On a failure the buffer may be partly filled.
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vfs_fail(VfsError::from_io(VfsOperation::Read, errno));
    }
    // Without this a read that keeps returning 0 would loop forever.
    if (n == 0) return vfs_fail(code::kMisuse, "/dev/urandom returned no bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// CLOCK_REALTIME can jump either way when the system clock is set, so the difference of two
// readings is no reliable duration.
VfsResult<WallTime> wall_clock() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace platform

}  // namespace qv
