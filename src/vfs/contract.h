#pragma once
// The four file-system interfaces (Vfs, VfsFile, SharedMemory, ShmRegion) and
// the value types that cross them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "vfs/error.h"
#include "vfs/path.h"

namespace qv {

class CryptVfs;

enum class FileKind : std::uint8_t {
  MainDb = 0, MainJournal = 1, Wal = 2, SubJournal = 3, TempDb = 4, Transient = 5, MasterJournal = 6,
};

struct OpenOptions {
  FileKind kind = FileKind::MainDb;
  bool create = false;
  bool read_only = false;
  bool exclusive = false;
  bool delete_on_close = false;

  std::string debug() const;
  friend bool operator==(const OpenOptions&, const OpenOptions&) = default;
};

enum class LockLevel : std::uint8_t { None = 0, Shared = 1, Reserved = 2, Pending = 3, Exclusive = 4 };
std::string_view lock_level_name(LockLevel level);

enum class AccessKind : std::uint8_t { Exists = 0, ReadWrite = 1, ReadOnly = 2 };
std::string_view access_kind_name(AccessKind kind);

struct DeviceCharacteristics {
  std::uint32_t atomic_write_size = 0;
  bool safe_append = false;
  bool sequential = false;
  bool undeletable_when_open = false;
  std::uint32_t sector_size = 4096;
  bool powersafe_overwrite = false;
  bool immutable = false;
  bool supports_mmap = false;
  friend bool operator==(const DeviceCharacteristics&, const DeviceCharacteristics&) = default;
};

struct FileIdentity {
  std::uint64_t volume = 0;
  unsigned __int128 file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

struct PathState {
  bool present = false;
  bool read_only = false;
  bool regular_file = false;
  bool directory = false;
  static PathState absent() { return {}; }
};

enum class EntryKind : std::uint8_t { File = 0, Directory = 1, Other = 2 };

// One entry of a directory listing: its name (the operating system's bytes) and
// what it is, without following a symbolic link.
struct DirectoryEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// What the operating system says of a path without following a final symbolic link.
struct LinkStatus {
  std::uint32_t mode = 0;    // file type and permission bits
  std::uint64_t size = 0;
  std::int64_t mtime = 0;    // whole seconds since 1970-01-01 UTC
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

struct ShmLockRequest {
  std::uint16_t offset = 0;
  std::uint16_t count = 0;
  bool acquire = false;
  bool exclusive = false;
};

// Wall-clock time since 1970-01-01 UTC.
struct WallTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend auto operator<=>(const WallTime&, const WallTime&) = default;
};

class ShmRegion {
 public:
  virtual ~ShmRegion() = default;
  virtual std::string debug() const = 0;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual VfsResult<void> read(std::uint64_t offset, MutByteSpan buffer) const = 0;
  virtual VfsResult<void> write(std::uint64_t offset, ByteSpan data) = 0;
};

class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  virtual std::string debug() const = 0;
  // Null when the region does not exist and extend is false.
  virtual VfsResult<std::shared_ptr<ShmRegion>> map(std::uint32_t region, std::uint64_t region_size,
                                                     bool extend) = 0;
  virtual VfsResult<void> lock(ShmLockRequest request) = 0;
  virtual void barrier() = 0;
  virtual VfsResult<void> unmap(bool delete_storage) = 0;
};

class VfsFile {
 public:
  virtual ~VfsFile() = default;
  virtual std::string debug() const = 0;
  virtual VfsResult<void> read_exact_at(std::uint64_t offset, MutByteSpan buffer) = 0;
  // Sizes the buffer to exactly `length` bytes, then reads as read_exact_at.
  virtual VfsResult<void> read_exact_into(std::uint64_t offset, ByteVec& buffer, std::uint64_t length);
  virtual VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) = 0;
  virtual VfsResult<std::uint64_t> file_size() = 0;
  virtual VfsResult<void> truncate(std::uint64_t size) = 0;
  // Mode 1 asks for a full flush to the device.
  virtual VfsResult<void> sync(std::uint8_t mode) = 0;
  virtual VfsResult<void> lock(LockLevel level) = 0;
  virtual VfsResult<void> unlock(LockLevel level) = 0;
  virtual LockLevel lock_level() const = 0;
  virtual VfsResult<bool> check_reserved_lock() = 0;
  // The open marker: a hold that says a database is open through this
  // handle, from the call to the handle's close, apart from every lock level
  // (an idle connection holds no lock). File systems without locks between
  // processes keep none: the default does nothing.
  virtual VfsResult<void> mark_open() { return {}; }
  // Whether another handle, of this process or another, marked the file open.
  virtual VfsResult<bool> marked_open_elsewhere() { return false; }
  // The writers' queue between processes: a writer waiting for the write
  // lock marks how long it has waited, as a rank below kWaitingRanks (none
  // once it stops waiting), and goes ahead only when no writer of another
  // process has a higher one. File systems without locks between processes
  // keep no marks.
  virtual VfsResult<void> mark_waiting(std::optional<std::uint8_t> rank) {
    (void)rank;
    return {};
  }
  // Whether a handle of another process waits with a rank of `rank` or more.
  virtual VfsResult<bool> waiting_elsewhere(std::uint8_t rank) {
    (void)rank;
    return false;
  }
  virtual DeviceCharacteristics device_characteristics() const = 0;
  // Null when the file has no shared memory.
  virtual VfsResult<std::shared_ptr<SharedMemory>> shared_memory() = 0;
  virtual VfsResult<FileIdentity> file_identity() = 0;
  // Zero-based indexes of the pages that overlap the lock bytes.
  virtual std::vector<std::uint64_t> pages_under_the_lock_bytes(std::uint64_t page_size) const;
  // The file's first `length` bytes as the file holds them now, through a
  // read-only shared mapping that every later write to the file shows at
  // once; null where the file system maps nothing (the default). The view
  // lives as long as the handle. A byte the file does not hold (cut away, or
  // never written) must not be read through it: the caller asks only for
  // bytes the file keeps for as long as it is open.
  virtual const std::uint8_t* mapped_prefix(std::uint64_t length);
};

class Vfs {
 public:
  virtual ~Vfs() = default;
  virtual std::string debug() const = 0;
  virtual std::string name() const = 0;
  virtual VfsResult<std::unique_ptr<VfsFile>> open(const DbPath& path, OpenOptions options) = 0;
  // Removing a missing file succeeds.
  virtual VfsResult<void> delete_file(const DbPath& path, bool sync_directory) = 0;
  virtual VfsResult<void> rename(const DbPath& from, const DbPath& to) = 0;
  virtual VfsResult<bool> access(const DbPath& path, AccessKind kind) = 0;
  virtual VfsResult<DbPath> full_pathname(const DbPath& path) = 0;
  virtual VfsResult<void> randomness(MutByteSpan buffer) = 0;
  virtual VfsResult<WallTime> current_time() = 0;
  virtual VfsResult<DbPath> temp_path(std::string_view prefix) = 0;
  virtual VfsResult<void> sleep(std::uint64_t microseconds) = 0;
  virtual CryptVfs* as_encrypting() { return nullptr; }

  // Directories exist only where files live in a directory tree; the default
  // refuses each call with "directories are not supported by the {name} file system".
  // Creates the directory (mode 0777 before the umask) and, with `parents`,
  // every missing one above it; a directory that is already there is fine.
  virtual VfsResult<void> create_directory(const DbPath& path, bool parents);
  // The directory's entries other than "." and "..", in no particular order.
  virtual VfsResult<std::vector<DirectoryEntry>> list_directory(const DbPath& path);
  // Removes the path: a directory with everything below it (links are removed,
  // never followed), or a single file. A missing path succeeds.
  virtual VfsResult<void> remove_tree(const DbPath& path);
  // Makes the directory's own entries (creations, renames, removals) durable.
  virtual VfsResult<void> sync_directory(const DbPath& path);
  // The path's status without following a final symbolic link (lstat).
  virtual VfsResult<LinkStatus> link_status(const DbPath& path);
  // The target text of the symbolic link at `path` (readlink).
  virtual VfsResult<std::string> read_link(const DbPath& path);
  // Gives the file `to` (never through a link) the permission bits of the
  // file `from`: a copy of a database is as private as the database. A file
  // system without permission bits does nothing.
  virtual VfsResult<void> copy_permissions(const DbPath& from, const DbPath& to);
};

using VfsRef = std::shared_ptr<Vfs>;

// "read {got} of {wanted} bytes at {offset}" with IOERR_SHORT_READ.
VfsError short_read(std::uint64_t got, std::uint64_t wanted, std::uint64_t offset);

}  // namespace qv
