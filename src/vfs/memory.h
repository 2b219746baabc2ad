/*
 * Declares the shared state and the handle types of the in-memory file system. A MemoryVfs and its
 * open MemoryFile handles share one MemoryDirectory, and handles on the same file share one
 * MemoryInode, which owns the bytes, the lock table and the shared memory. Ownership is by
 * shared_ptr, so a handle keeps working after its path is deleted or the MemoryVfs itself is gone.
 */
#pragma once
// The in-memory file system "memory": one directory of byte vectors, with the
// same locking and shared-memory rules as on disk between its own handles.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vfs/contract.h"
#include "vfs/locks.h"
#include "vfs/shm_locks.h"

namespace qv {

// Declared early because MemoryInode holds a shared_ptr to it, which an incomplete type allows.
class MemoryShm;

// Each of its mutexes guards the member declared right after it, so reads and writes of the bytes
// do not wait for lock changes.
struct MemoryInode {
  std::uint64_t id = 0;
  std::mutex data_mutex;
  ByteVec data;
  std::mutex lock_mutex;
  LockTable locks;
  std::mutex shm_mutex;
  // Null until a main database handle first calls shared_memory; then the same object is given to
  // the later ones.
  std::shared_ptr<MemoryShm> shm;
};

struct MemoryDirectory {
  std::mutex mutex;
  // The map is ordered by path, which is where paths() gets its order.
  std::map<DbPath, std::shared_ptr<MemoryInode>> files;
  std::uint64_t next_inode = 0;
  std::uint64_t next_handle = 0;
  std::uint64_t next_temp = 0;
};

class MemoryVfs final : public Vfs {
 public:
  MemoryVfs();
  static std::shared_ptr<MemoryVfs> create() { return std::make_shared<MemoryVfs>(); }

  bool contains(const DbPath& path) const;
  std::optional<ByteVec> snapshot(const DbPath& path) const;
  // The paths of every file, in order.
  std::vector<DbPath> paths() const;
  // Total microseconds passed to sleep.
  std::uint64_t clock() const { return clock_.load(); }
  static DeviceCharacteristics device();

  std::string debug() const override;
  std::string name() const override { return "memory"; }
  VfsResult<std::unique_ptr<VfsFile>> open(const DbPath& path, OpenOptions options) override;
  VfsResult<void> delete_file(const DbPath& path, bool sync_directory) override;
  VfsResult<void> rename(const DbPath& from, const DbPath& to) override;
  VfsResult<bool> access(const DbPath& path, AccessKind kind) override;
  VfsResult<DbPath> full_pathname(const DbPath& path) override { return path; }
  VfsResult<void> randomness(MutByteSpan buffer) override;
  VfsResult<WallTime> current_time() override;
  VfsResult<DbPath> temp_path(std::string_view prefix) override;
  VfsResult<void> sleep(std::uint64_t microseconds) override;

 private:
  std::shared_ptr<MemoryDirectory> directory_;
  // Moved forward by sleep alone; atomic because sleep and clock() take no mutex.
  std::atomic<std::uint64_t> clock_{0};
};

class MemoryFile final : public VfsFile {
 public:
  MemoryFile(std::shared_ptr<MemoryInode> inode, std::uint64_t handle, OpenOptions options, DbPath path,
             std::shared_ptr<MemoryDirectory> directory);
  ~MemoryFile() override;

  std::string debug() const override;
  VfsResult<void> read_exact_at(std::uint64_t offset, MutByteSpan buffer) override;
  VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) override;
  VfsResult<std::uint64_t> file_size() override;
  VfsResult<void> truncate(std::uint64_t size) override;
  VfsResult<void> sync(std::uint8_t mode) override;
  VfsResult<void> lock(LockLevel level) override;
  VfsResult<void> unlock(LockLevel level) override;
  LockLevel lock_level() const override;
  VfsResult<bool> check_reserved_lock() override;
  DeviceCharacteristics device_characteristics() const override { return MemoryVfs::device(); }
  VfsResult<std::shared_ptr<SharedMemory>> shared_memory() override;
  // Inode ids count from 1 in each directory, so an identity tells files apart only within one
  // MemoryDirectory.
  VfsResult<FileIdentity> file_identity() override { return FileIdentity{0, inode_->id}; }

 private:
  std::shared_ptr<MemoryInode> inode_;
  std::uint64_t handle_;
  // Held while level_ is read or changed, and taken before the inode's lock_mutex. Mutable so that
  // the const lock_level can take it.
  mutable std::mutex level_mutex_;
  LockLevel level_ = LockLevel::None;
  OpenOptions options_;
  // The path given at open; a rename does not change it. The destructor looks it up for
  // delete_on_close.
  DbPath path_;
  std::shared_ptr<MemoryDirectory> directory_;
};

class MemoryShmRegion final : public ShmRegion {
 public:
  // The size is fixed here and the bytes start as zeros; no method resizes them.
  explicit MemoryShmRegion(std::uint64_t size) : bytes_(size, 0) {}
  std::string debug() const override;
  std::uint64_t len() const override;
  VfsResult<void> read(std::uint64_t offset, MutByteSpan buffer) const override;
  VfsResult<void> write(std::uint64_t offset, ByteSpan data) override;

 private:
  mutable std::mutex mutex_;
  ByteVec bytes_;
};

class MemoryShm final : public SharedMemory {
 public:
  std::string debug() const override;
  VfsResult<std::shared_ptr<ShmRegion>> map(std::uint32_t region, std::uint64_t region_size, bool extend) override;
  VfsResult<void> lock(ShmLockRequest request) override;
  void barrier() override;
  // Regions stay with the inode, so other handles that still use them are not disturbed.
  VfsResult<void> unmap(bool) override { return {}; }

 private:
  std::mutex regions_mutex_;
  std::vector<std::shared_ptr<MemoryShmRegion>> regions_;
  std::mutex locks_mutex_;
  ShmLockTable locks_;
};

}  // namespace qv
