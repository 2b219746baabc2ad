#include "vfs/os/filelock.h"

#include <fcntl.h>

#include <algorithm>

#include "vfs/os/identity_table.h"

namespace qv {

namespace filelock {

namespace {
IdentityTable<InodeEntry>& inode_table() {
  // Never destroyed: handles may close during the process's exit.
  static auto* table = new IdentityTable<InodeEntry>();
  return *table;
}
}  // namespace

std::shared_ptr<InodeEntry> inode_entry(const FileIdentity& identity) {
  // An entry inherited through fork speaks for the parent's handles and
  // kernel locks: a child's handles start a table of their own.
  return inode_table().get(identity, [](const InodeEntry& e) { return e.process == ::getpid(); });
}

void release_inode_entry(std::shared_ptr<InodeEntry>& entry) {
  inode_table().release(entry, [](const InodeEntry& e) {
    return !e.locks.table.has_holder() && e.locks.open_marks.empty() && e.locks.applied == KernelLocks{} &&
           e.locks.waiting.empty() && e.locks.applied_waiting == 0 && e.locks.deferred_closes.empty();
  });
}

std::size_t inode_entries() { return inode_table().size(); }

namespace {
VfsResult<void> lock_call(int fd, short type, std::uint64_t start, std::uint64_t len, const char* busy) {
  int err = os::set_lock(fd, type, start, len);
  if (err == 0) return {};
  if (os::lock_refused(err)) return vfs_fail(code::kBusy, busy);
  return vfs_fail(VfsError::from_io(VfsOperation::Lock, err));
}
VfsResult<void> unlock_call(int fd, std::uint64_t start, std::uint64_t len) {
  int err = os::set_lock(fd, F_UNLCK, start, len);
  if (err == 0) return {};
  return vfs_fail(VfsError::from_io(VfsOperation::Unlock, err));
}

// Gives up the lock bytes this process no longer wants. The three ranges lie
// side by side in the file (pending byte, reserved byte, shared range), so
// neighbours given up together go in one unlock call: a writer's end gives up
// the reserved byte and the shared range at once, a fold's end all three.
VfsResult<void> release_unwanted(KernelLocks& a, const KernelLocks& want, int fd) {
  static_assert(kPendingByte + 1 == kReservedByte && kReservedByte + 1 == kSharedFirst);
  const bool keeps_shared = want.shared_read || want.shared_write;
  const bool drop[3] = {a.pending && !want.pending, a.reserved && !want.reserved,
                        (a.shared_read || a.shared_write) && !keeps_shared};
  const std::uint64_t first[3] = {kPendingByte, kReservedByte, kSharedFirst};
  const std::uint64_t end[3] = {kReservedByte, kSharedFirst, kSharedFirst + kSharedSize};
  for (std::size_t i = 0; i < 3;) {
    if (!drop[i]) {
      ++i;
      continue;
    }
    std::size_t last = i;
    while (last + 1 < 3 && drop[last + 1]) ++last;
    QV_TRY_VOID(unlock_call(fd, first[i], end[last] - first[i]));
    for (std::size_t k = i; k <= last; ++k) {
      if (k == 0) a.pending = false;
      if (k == 1) a.reserved = false;
      if (k == 2) a.shared_read = a.shared_write = false;
    }
    i = last + 1;
  }
  return {};
}

}  // namespace

VfsResult<void> apply_kernel_locks(InodeLocks& locks, int fd) {
  const LockTable& t = locks.table;
  KernelLocks want;
  want.shared_write = t.exclusive.has_value();
  want.shared_read = !t.exclusive && !t.shared.empty();
  want.reserved = t.reserved.has_value();
  want.pending = t.pending.has_value();
  want.open_marker = !locks.open_marks.empty();
  KernelLocks& a = locks.applied;
  if (a == want) return {};
  if (a.open_marker != want.open_marker) {
    if (want.open_marker) {
      QV_TRY_VOID(lock_call(fd, F_RDLCK, kOpenMarkerByte, 1, "another process replaces the file"));
    } else {
      QV_TRY_VOID(unlock_call(fd, kOpenMarkerByte, 1));
    }
    a.open_marker = want.open_marker;
  }
  QV_TRY_VOID(release_unwanted(a, want, fd));
  if (!a.pending && want.pending) {
    QV_TRY_VOID(lock_call(fd, F_WRLCK, kPendingByte, 1, "another process holds PENDING"));
    a.pending = true;
  }
  if (!a.reserved && want.reserved) {
    QV_TRY_VOID(lock_call(fd, F_WRLCK, kReservedByte, 1, "another process holds RESERVED"));
    a.reserved = true;
  }
  if (!a.shared_write && want.shared_write) {
    // A read lock held on the range becomes the write lock in the same call:
    // refused, the read lock stays as it was.
    QV_TRY_VOID(lock_call(fd, F_WRLCK, kSharedFirst, kSharedSize, "another process is still reading"));
    a.shared_write = true;
    a.shared_read = false;
  }
  if (!a.shared_read && want.shared_read) {
    // A writer of another process waiting for the exclusive lock holds the
    // pending byte: no new reader may join, so the readers drain and the
    // writer is not starved. Asking whether the byte is held (one call) keeps
    // that; the read lock on the pending byte taken and given up around the
    // shared range (two calls more) adds nothing: a writer taking the byte
    // just after the question finds this reader at once when it asks for the
    // exclusive lock, as it would find one that came just before it, and one
    // holding the exclusive lock already refuses the shared range itself.
    // A handle going down from the exclusive lock keeps reading throughout:
    // its write lock on the range becomes a read lock in one call, with no
    // moment in which another process could take the range.
    if (!a.pending && !a.shared_write) {
      bool held = false;
      if (int err = os::other_process_holds(fd, F_RDLCK, kPendingByte, 1, held); err != 0)
        return vfs_fail(VfsError::from_io(VfsOperation::Lock, err));
      if (held) return vfs_fail(code::kBusy, "a writer holds PENDING");
    }
    int err = os::set_lock(fd, F_RDLCK, kSharedFirst, kSharedSize);
    if (err != 0) {
      if (os::lock_refused(err)) return vfs_fail(code::kBusy, "another process holds the write lock");
      return vfs_fail(VfsError::from_io(VfsOperation::Lock, err));
    }
    a.shared_read = true;
    a.shared_write = false;
  }
  return {};
}

VfsResult<void> apply_waiting_marks(InodeLocks& locks, int fd) {
  std::uint32_t want = 0;
  for (const auto& [handle, rank] : locks.waiting) want |= std::uint32_t{1} << rank;
  for (std::uint8_t rank = 0; rank < kWaitingRanks; ++rank) {
    const std::uint32_t bit = std::uint32_t{1} << rank;
    if ((want & bit) == (locks.applied_waiting & bit)) continue;
    if (want & bit) {
      QV_TRY_VOID(lock_call(fd, F_RDLCK, kWaitingFirst + rank, 1, "the writers' queue byte is held for writing"));
    } else {
      QV_TRY_VOID(unlock_call(fd, kWaitingFirst + rank, 1));
    }
    locks.applied_waiting ^= bit;
  }
  return {};
}

}  // namespace filelock

LockState::LockState(std::shared_ptr<InodeEntry> entry, SharedFd descriptor, HandleId handle, bool takes_locks)
    : entry_(std::move(entry)), descriptor_(std::move(descriptor)), handle_(handle), takes_locks_(takes_locks) {}

LockState::~LockState() {
  {
    std::lock_guard<std::mutex> guard(entry_->mutex);
    InodeLocks& l = entry_->locks;
    l.table.release_all(handle_);
    l.open_marks.erase(handle_);
    l.waiting.erase(handle_);
    (void)filelock::apply_kernel_locks(l, descriptor_->fd());
    (void)filelock::apply_waiting_marks(l, descriptor_->fd());
    if (l.table.has_holder() || !l.open_marks.empty() || !l.waiting.empty()) {
      // Closing this descriptor would drop every lock the process holds on the file.
      l.deferred_closes.push_back(std::move(descriptor_));
    } else {
      l.deferred_closes.clear();
    }
  }
  filelock::release_inode_entry(entry_);
}

VfsResult<void> LockState::lock(LockLevel target) {
  if (!takes_locks_) return {};
  std::lock_guard<std::mutex> level_guard(level_mutex_);
  if (level_ >= target) return {};
  std::lock_guard<std::mutex> guard(entry_->mutex);
  InodeLocks& l = entry_->locks;
  int fd = descriptor_->fd();
  auto raised = file_lock::raise(l.table, handle_, level_, target, [&] { return filelock::apply_kernel_locks(l, fd); });
  settled_level_.store(level_, std::memory_order_release);
  return raised;
}

VfsResult<void> LockState::unlock(LockLevel target) {
  if (!takes_locks_) return {};
  std::lock_guard<std::mutex> level_guard(level_mutex_);
  if (target >= level_) return {};
  std::lock_guard<std::mutex> guard(entry_->mutex);
  InodeLocks& l = entry_->locks;
  int fd = descriptor_->fd();
  auto lowered = file_lock::lower(l.table, handle_, level_, target, [&] { return filelock::apply_kernel_locks(l, fd); });
  settled_level_.store(level_, std::memory_order_release);
  return lowered;
}

VfsResult<bool> LockState::check_reserved_lock() {
  if (!takes_locks_) return false;
  LockLevel mine = level();
  // The probe runs under the entry's mutex: unlocking the probed byte while
  // another handle of this process had just taken RESERVED would drop its lock.
  std::lock_guard<std::mutex> guard(entry_->mutex);
  if (entry_->locks.table.other_writer(handle_)) return true;
  if (mine > LockLevel::Shared) return false;
  int fd = descriptor_->fd();
  int err = os::set_lock(fd, F_WRLCK, kReservedByte, 1);
  if (err != 0) {
    if (os::lock_refused(err)) return true;
    return vfs_fail(VfsError::from_io(VfsOperation::CheckReservedLock, err));
  }
  err = os::set_lock(fd, F_UNLCK, kReservedByte, 1);
  if (err != 0) return vfs_fail(VfsError::from_io(VfsOperation::CheckReservedLock, err));
  return false;
}

VfsResult<void> LockState::mark_open() {
  if (!takes_locks_) return {};
  std::lock_guard<std::mutex> guard(entry_->mutex);
  InodeLocks& l = entry_->locks;
  if (!l.open_marks.insert(handle_).second) return {};
  if (auto applied = filelock::apply_kernel_locks(l, descriptor_->fd()); !applied) {
    l.open_marks.erase(handle_);
    return applied;
  }
  return {};
}

VfsResult<bool> LockState::marked_open_elsewhere() {
  if (!takes_locks_) return false;
  std::lock_guard<std::mutex> guard(entry_->mutex);
  for (HandleId h : entry_->locks.open_marks)
    if (h != handle_) return true;
  bool held = false;
  if (int err = os::other_process_holds(descriptor_->fd(), F_WRLCK, kOpenMarkerByte, 1, held); err != 0)
    return vfs_fail(VfsError::from_io(VfsOperation::CheckReservedLock, err));
  return held;
}

VfsResult<void> LockState::mark_waiting(std::optional<std::uint8_t> rank) {
  if (!takes_locks_) return {};
  std::lock_guard<std::mutex> guard(entry_->mutex);
  InodeLocks& l = entry_->locks;
  if (rank) l.waiting[handle_] = std::min<std::uint8_t>(*rank, kWaitingRanks - 1);
  else l.waiting.erase(handle_);
  return filelock::apply_waiting_marks(l, descriptor_->fd());
}

VfsResult<bool> LockState::waiting_elsewhere(std::uint8_t rank) {
  if (!takes_locks_ || rank >= kWaitingRanks) return false;
  bool held = false;
  if (int err = os::other_process_holds(descriptor_->fd(), F_WRLCK, kWaitingFirst + rank, kWaitingRanks - rank, held);
      err != 0)
    return vfs_fail(VfsError::from_io(VfsOperation::CheckReservedLock, err));
  return held;
}

std::string LockState::debug() const {
  return "LockState { handle: " + std::to_string(handle_) + ", level: " + std::string(lock_level_name(level())) + " }";
}

}  // namespace qv
