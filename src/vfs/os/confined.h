#pragma once
// File operations under a confinement root that walk the path from a
// descriptor of the root, one component at a time and never following a
// symbolic link whose target leaves the root. A link swapped in after a path
// was checked can therefore not lead outside.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>

#include "vfs/os/platform.h"

namespace qv::os::confined {

// `path` is an absolute path under `root` (both resolved). Errors are errno values;
// an escape attempt is EACCES. The kernel walks the path beneath the root
// (openat2) where it can; otherwise the walk goes component by component.
// Without follow_final a link at the last component is refused (ELOOP).
std::expected<int, int> open(const DbPath& root, const DbPath& path, int flags, mode_t mode, bool follow_final = true);
std::expected<struct stat, int> stat(const DbPath& root, const DbPath& path);
int unlink(const DbPath& root, const DbPath& path);
int rename(const DbPath& root, const DbPath& from, const DbPath& to);
int mkdir(const DbPath& root, const DbPath& path);
// Removes `path` with everything below it (see os::remove_tree_at); the root itself is refused (EBUSY).
int remove_tree(const DbPath& root, const DbPath& path);
// lstat of `path`: links on the way are followed inside the root, a final one is not.
std::expected<struct stat, int> lstat(const DbPath& root, const DbPath& path);
// The target of the symbolic link `path` (links on the way followed inside the root).
std::expected<std::string, int> readlink(const DbPath& root, const DbPath& path);
// A read-only descriptor of the directory `path` (links inside the root are followed).
std::expected<int, int> open_directory(const DbPath& root, const DbPath& path);
// A read-only descriptor of the directory that holds `path`.
std::expected<int, int> open_parent(const DbPath& root, const DbPath& path);

}  // namespace qv::os::confined
