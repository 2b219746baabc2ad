#pragma once
// Thin wrappers over the operating system's calls used by the "unix" file system.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "vfs/contract.h"

namespace qv {

// An open descriptor, closed when the last reference goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};
using SharedFd = std::shared_ptr<Descriptor>;

namespace os {

// stat of the path; an operating-system error comes back as its errno value.
std::expected<PathState, int> path_state(const DbPath& path);
std::expected<std::vector<std::string>, int> names_starting_with(const DbPath& directory, std::string_view prefix);

// The entries of the open directory `dir_fd` (which stays open) other than "."
// and ".."; entry kinds are read without following links.
std::expected<std::vector<DirectoryEntry>, int> entries_of(int dir_fd);
// Opens the directory `name` under `dir_fd` (AT_FDCWD for a path) for reading.
std::expected<int, int> open_directory_at(int dir_fd, const std::string& name);
// Creates the directory `name` under `dir_fd`; an existing directory is fine, an
// existing entry of another kind is ENOTDIR.
int make_directory_at(int dir_fd, const std::string& name);
// Removes `name` under `dir_fd`: a directory with its whole content (links are
// unlinked, never followed), or a single entry. A missing name succeeds.
int remove_tree_at(int dir_fd, const std::string& name);

// Non-blocking F_SETLK; 0 on success, else the errno value. type is F_RDLCK, F_WRLCK or F_UNLCK.
int set_lock(int fd, short type, std::uint64_t start, std::uint64_t length);
// Whether another process holds a lock on the range that a lock of `type`
// would conflict with (F_GETLK; this process's own locks never count): 0 and
// `held` set, else the errno value.
int other_process_holds(int fd, short type, std::uint64_t start, std::uint64_t length, bool& held);
// True for the errno values of a lock refused because another process holds it.
bool lock_refused(int os_error);
// The whole-file sync (fsync; F_FULLFSYNC where the platform has it); 0 or errno.
int whole_file_sync(int fd);
// The system's page size (4096 when the query fails, 1 when it says 0).
std::uint64_t system_page_size();

}  // namespace os

namespace platform {
VfsResult<void> system_randomness(MutByteSpan buffer);
VfsResult<WallTime> wall_clock();
}  // namespace platform

}  // namespace qv
