/*
 * Opens paths for callers and hands back raw descriptors that the caller has to close. A path
 * holding a NUL byte is refused first; when the process has a confinement root, the path is then
 * admitted against it and opened through the confined functions, otherwise by a plain open. The
 * two file-opening functions share one route and differ in how they report failure: one maps the
 * error number to a VfsError, the other returns it as it is.
 */
#include "vfs/os/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vfs/confine.h"
#include "vfs/os/confined.h"
#include "vfs/withheld.h"

namespace qv::os {
namespace {

// Numbers not singled out here, ENOENT among them, fold into kCantOpen and stay distinct only in
// the text.
VfsError open_error(int err) {
  std::int32_t c = code::kCantOpen;
  if (err == EACCES || err == EPERM) c = code::kPerm;
  if (err == ENOSPC) c = code::kFull;
  return VfsError::of(c, os_error_text(err));
}

// The last component of a path, or none for one that ends in a separator, "." or "..".
std::optional<std::string> leaf_of(const std::string& bytes) {
  const std::size_t slash = bytes.rfind('/');
  // "a/b" gives "b" and "b" gives itself, while "a/" leaves an empty string, which names no file.
  std::string leaf = slash == std::string::npos ? bytes : bytes.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  return leaf;
}

}  // namespace

VfsResult<void> refuse_nul_byte(const DbPath& path) {
  if (path.bytes().find('\0') != std::string::npos)
    return vfs_fail(code::kCantOpen, "the path " + path.display() + " holds a NUL byte");
  return {};
}

VfsResult<int> open_file(const DbPath& path, int flags, mode_t mode) {
  QV_TRY_VOID(refuse_nul_byte(path));
  // The shared route below admits the path again but reduces a refusal to EACCES; asking here
  // first keeps the refusal's own error for the caller.
  if (std::shared_ptr<const DbPath> root = confine::process_root()) QV_TRY_VOID(confine::admit_for_os(*root, path));
  std::expected<int, int> fd = open_file_or_errno(path, flags, mode);
  if (!fd) return vfs_fail(open_error(fd.error()));
  return *fd;
}

namespace {

std::expected<int, int> open_unscreened(const DbPath& path, int flags, mode_t mode);

}  // namespace

std::expected<int, int> open_file_or_errno(const DbPath& path, int flags, mode_t mode) {
  std::expected<int, int> fd = open_unscreened(path, flags, mode);
  if (!fd) return fd;
  // A key file the process read at start-up is served to nothing it runs.
  struct stat info {};
  // Device and inode are taken from the open descriptor, so a withheld file is recognised under
  // another name too, such as a hard link.
  if (::fstat(*fd, &info) == 0 &&
      withheld::is_withheld(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino))) {
    ::close(*fd);
    return std::unexpected(EACCES);
  }
  return fd;
}

namespace {

std::expected<int, int> open_unscreened(const DbPath& path, int flags, mode_t mode) {
  if (!refuse_nul_byte(path)) return std::unexpected(EINVAL);
  flags |= O_CLOEXEC;
  // A file that must be new is not to be reached through a link in the last component; the
  // confined open is told the same by its last argument.
  if ((flags & O_EXCL) != 0) flags |= O_NOFOLLOW;
  if (std::shared_ptr<const DbPath> root = confine::process_root()) {
    VfsResult<DbPath> admitted = confine::admit_for_os(*root, path);
    if (!admitted) return std::unexpected(EACCES);
    return confined::open(*root, *admitted, flags, mode, (flags & O_NOFOLLOW) == 0);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

VfsResult<DirectoryAndName> open_directory_of(const DbPath& path) {
  QV_TRY_VOID(refuse_nul_byte(path));
  const std::optional<std::string> leaf = leaf_of(path.bytes());
  if (!leaf) return vfs_fail(code::kCantOpen, "not a file name (" + path.display() + ")");
  const std::size_t slash = path.bytes().rfind('/');
  // "db" lies in "." and "/db" in "/", where cutting at the slash would leave an empty path; "a/b"
  // gives "a".
  const DbPath directory =
      slash == std::string::npos ? DbPath::from(".") : DbPath::from(slash == 0 ? "/" : path.bytes().substr(0, slash));
  if (std::shared_ptr<const DbPath> root = confine::process_root()) {
    QV_TRY(DbPath admitted, confine::admit_for_os(*root, directory));
    auto fd = confined::open_directory(*root, admitted);
    if (!fd) return vfs_fail(open_error(fd.error()));
    return DirectoryAndName{*fd, *leaf};
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return vfs_fail(open_error(errno));
  return DirectoryAndName{fd, *leaf};
}

}  // namespace qv::os
