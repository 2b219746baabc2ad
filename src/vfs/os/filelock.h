#pragma once
// Byte-range file locks of the "unix" file system: one lock table per file per
// process (POSIX locks belong to the process), the kernel locks derived from it,
// and descriptors kept open while the process still holds locks on the file.

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vfs/locks.h"
#include "vfs/os/platform.h"

namespace qv {

struct KernelLocks {
  bool shared_read = false;
  bool shared_write = false;
  bool reserved = false;
  bool pending = false;
  bool open_marker = false;
  friend bool operator==(const KernelLocks&, const KernelLocks&) = default;
};

struct InodeLocks {
  LockTable table;
  // The handles of this process that marked the file open.
  std::set<HandleId> open_marks;
  // The handles of this process waiting for the write lock, each with its rank.
  std::map<HandleId, std::uint8_t> waiting;
  KernelLocks applied;
  // The writers' queue bytes read-locked, one bit a rank.
  std::uint32_t applied_waiting = 0;
  std::vector<SharedFd> deferred_closes;
};

struct InodeEntry {
  FileIdentity identity;
  // The process the entry's locks belong to: a child forked from it inherits
  // the table but none of the kernel locks.
  pid_t process = ::getpid();
  std::mutex mutex;
  InodeLocks locks;
};

namespace filelock {
// The process-wide entry for a file, created on first use; it is dropped when
// the last handle of the file closes with no lock, applied kernel lock or kept
// descriptor left, and a file opened again later gets a fresh one.
std::shared_ptr<InodeEntry> inode_entry(const FileIdentity& identity);
// Gives up a handle's reference to its entry (null on return).
void release_inode_entry(std::shared_ptr<InodeEntry>& entry);
// How many files have an entry in this process.
std::size_t inode_entries();
// Brings the kernel locks in line with the table (entry mutex held).
VfsResult<void> apply_kernel_locks(InodeLocks& locks, int fd);
// Brings the writers' queue bytes in line with the waiting handles (entry mutex held).
VfsResult<void> apply_waiting_marks(InodeLocks& locks, int fd);
}  // namespace filelock

class LockState {
 public:
  LockState(std::shared_ptr<InodeEntry> entry, SharedFd descriptor, HandleId handle, bool takes_locks);
  ~LockState();
  LockState(const LockState&) = delete;
  LockState& operator=(const LockState&) = delete;

  VfsResult<void> lock(LockLevel target);
  VfsResult<void> unlock(LockLevel target);
  LockLevel level() const { return settled_level_.load(std::memory_order_acquire); }
  VfsResult<bool> check_reserved_lock();
  VfsResult<void> mark_open();
  VfsResult<bool> marked_open_elsewhere();
  VfsResult<void> mark_waiting(std::optional<std::uint8_t> rank);
  VfsResult<bool> waiting_elsewhere(std::uint8_t rank);
  HandleId handle() const { return handle_; }
  std::string debug() const;

 private:
  std::shared_ptr<InodeEntry> entry_;
  SharedFd descriptor_;
  HandleId handle_;
  bool takes_locks_;
  // Held while the level changes; `level_` is what file_lock steps.
  std::mutex level_mutex_;
  LockLevel level_ = LockLevel::None;
  // The level once each change is done, read without the mutex: a level
  // asked for while another thread changes it is the one before or after.
  std::atomic<LockLevel> settled_level_{LockLevel::None};
};

}  // namespace qv
