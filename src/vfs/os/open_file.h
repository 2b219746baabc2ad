#pragma once
// Files the programs open for themselves, by a name a caller gave: parameter
// and key files, copies, imports and exports. Under the process's
// confinement root the name is admitted and then walked beneath the root from
// its descriptor, so the file checked is the file opened, whatever is swapped
// in meanwhile; the descriptor is what the caller then uses.

#include <sys/types.h>

#include <expected>
#include <string>

#include "vfs/error.h"
#include "vfs/path.h"

namespace qv::os {

// Refuses a path holding a NUL byte: the system would stop the name there,
// so what was checked would not be what is opened.
VfsResult<void> refuse_nul_byte(const DbPath& path);

// The descriptor of `path` opened with `flags` (O_CLOEXEC added). A file
// made with O_CREAT is made with O_EXCL | O_NOFOLLOW when `flags` ask for a
// new one. Errors: the confinement refusal with the path, or the system's
// error text (the caller names the path).
VfsResult<int> open_file(const DbPath& path, int flags, mode_t mode);
// As open_file, for callers that word the failure themselves: the system's
// error number (EACCES for a path the confinement refuses, EINVAL for a NUL byte).
std::expected<int, int> open_file_or_errno(const DbPath& path, int flags, mode_t mode);

// A descriptor of the directory that holds `path`, opened the same way, and
// the last component of `path`, for operations relative to it.
struct DirectoryAndName {
  int directory = -1;
  std::string name;
};
VfsResult<DirectoryAndName> open_directory_of(const DbPath& path);

}  // namespace qv::os
