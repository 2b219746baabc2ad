/*
 * Declares a file system that works on operating-system files and the file object that carries one
 * open file's state. Locking calls on an open file go straight to its lock state, while its
 * identity is answered from a stored value. Shared memory and read mappings each come with a mutex
 * of their own, apart from the lock state. The file system object itself holds just two atomic
 * counters.
 */
#pragma once
// The operating-system file system "unix" and its open files.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vfs/contract.h"
#include "vfs/os/filelock.h"
#include "vfs/os/platform.h"
#include "vfs/os/read_mapping.h"

namespace qv {

// The atomic members make this type neither copyable nor movable, so users share one instance
// through the pointer from create().
class OsVfs final : public Vfs {
 public:
  OsVfs() = default;
  static std::shared_ptr<OsVfs> create() { return std::make_shared<OsVfs>(); }

  std::string debug() const override;
  std::string name() const override { return "unix"; }
  VfsResult<std::unique_ptr<VfsFile>> open(const DbPath& path, OpenOptions options) override;
  VfsResult<void> delete_file(const DbPath& path, bool sync_directory) override;
  VfsResult<void> rename(const DbPath& from, const DbPath& to) override;
  VfsResult<bool> access(const DbPath& path, AccessKind kind) override;
  VfsResult<DbPath> full_pathname(const DbPath& path) override;
  VfsResult<void> randomness(MutByteSpan buffer) override;
  VfsResult<WallTime> current_time() override;
  VfsResult<DbPath> temp_path(std::string_view prefix) override;
  VfsResult<void> sleep(std::uint64_t microseconds) override;
  VfsResult<void> create_directory(const DbPath& path, bool parents) override;
  VfsResult<std::vector<DirectoryEntry>> list_directory(const DbPath& path) override;
  VfsResult<void> remove_tree(const DbPath& path) override;
  VfsResult<void> sync_directory(const DbPath& path) override;
  VfsResult<LinkStatus> link_status(const DbPath& path) override;
  VfsResult<std::string> read_link(const DbPath& path) override;
  VfsResult<void> copy_permissions(const DbPath& from, const DbPath& to) override;

  // An atomic load, so it may be called while other threads use the same file system; the result
  // is a snapshot that can be outdated at once.
  std::uint64_t directory_syncs() const { return directory_syncs_.load(); }

 private:
  // Makes the directory holding `path` durable (`root`: the confinement root, if any).
  VfsResult<void> sync_directory_of(const DbPath& path, const DbPath* root);

  // Atomic because several threads may share one OsVfs; a plain integer could hand two of them the
  // same number.
  std::atomic<std::uint64_t> temp_counter_{1};
  std::atomic<std::uint64_t> directory_syncs_{0};
};

class OsFile final : public VfsFile {
 public:
  // No member stores `entry` or `handle`, so code that needs them after construction has to reach
  // them another way. `root` is null when the file is not confined.
  OsFile(SharedFd file, DbPath path, OpenOptions options, FileIdentity identity, std::shared_ptr<InodeEntry> entry,
         HandleId handle, std::shared_ptr<const DbPath> root);
  ~OsFile() override;

  std::string debug() const override;
  VfsResult<void> read_exact_at(std::uint64_t offset, MutByteSpan buffer) override;
  VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) override;
  VfsResult<std::uint64_t> file_size() override;
  VfsResult<void> truncate(std::uint64_t size) override;
  VfsResult<void> sync(std::uint8_t mode) override;
  // The lock calls dereference locks_ without a check, so it must be set by the constructor and
  // stay set for the life of the file.
  VfsResult<void> lock(LockLevel level) override { return locks_->lock(level); }
  VfsResult<void> unlock(LockLevel level) override { return locks_->unlock(level); }
  LockLevel lock_level() const override { return locks_->level(); }
  VfsResult<bool> check_reserved_lock() override { return locks_->check_reserved_lock(); }
  VfsResult<void> mark_open() override { return locks_->mark_open(); }
  VfsResult<bool> marked_open_elsewhere() override { return locks_->marked_open_elsewhere(); }
  VfsResult<void> mark_waiting(std::optional<std::uint8_t> rank) override { return locks_->mark_waiting(rank); }
  VfsResult<bool> waiting_elsewhere(std::uint8_t rank) override { return locks_->waiting_elsewhere(rank); }
  DeviceCharacteristics device_characteristics() const override;
  VfsResult<std::shared_ptr<SharedMemory>> shared_memory() override;
  // Makes no system call and therefore cannot fail, even if the path has since been renamed or
  // removed.
  VfsResult<FileIdentity> file_identity() override { return identity_; }
  const std::uint8_t* mapped_prefix(std::uint64_t length) override;

 private:
  // Members are destroyed in reverse order, so declaring the descriptor first keeps this reference
  // until mappings_, shm_ and locks_ are gone.
  SharedFd file_;
  DbPath path_;
  OpenOptions options_;
  FileIdentity identity_;
  std::unique_ptr<LockState> locks_;
  std::mutex shm_mutex_;
  // Ownership is shared: a caller's copy keeps the object alive after this file has dropped its
  // own.
  std::shared_ptr<SharedMemory> shm_;
  std::shared_ptr<const DbPath> root_;  // confinement root at open, if any
  // The views mapped_prefix handed out, the longest last: each stays mapped
  // until the close, so that none goes from under a reader.
  std::mutex mappings_mutex_;
  std::vector<os::ReadMapping> mappings_;
};

}  // namespace qv
