#pragma once
// Shared memory of the "unix" file system: the "-shm" file mapped in regions,
// eight lock slots shared by the handles of one process and, through byte-range
// locks on the file, between processes, and the reset switch at byte 128.

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "vfs/os/platform.h"
#include "vfs/shm_locks.h"

namespace qv {

// One per "-shm" file per process, from the first object attached until the
// last detaches and no other reference is left.
struct ShmEntry {
  FileIdentity identity;
  std::mutex mutex;
  ShmLockTable table;
  std::array<std::uint8_t, kShmSlots> applied{};  // 0 none, 1 read, 2 write
  std::uint64_t handles = 0;
  bool holds_switch = false;
  SharedFd file;
  // Further descriptors of the file opened while `file` was set: closing one
  // would drop every lock the process holds on the file, so they wait here
  // until the process's last object detaches.
  std::vector<SharedFd> spare;
};

struct SharedMapping {
  void* view = nullptr;
  std::uint64_t view_len = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  SharedMapping() = default;
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping();
};

class FileShmRegion final : public ShmRegion {
 public:
  FileShmRegion(void* view, std::uint64_t view_len, std::uint64_t delta, std::uint64_t len);
  std::string debug() const override;
  std::uint64_t len() const override { return len_; }
  VfsResult<void> read(std::uint64_t offset, MutByteSpan buffer) const override;
  VfsResult<void> write(std::uint64_t offset, ByteSpan data) override;

 private:
  VfsResult<std::uint8_t*> window(std::uint64_t offset, std::uint64_t n) const;
  SharedMapping mapping_;
  std::uint64_t len_;
};

class FileShm final : public SharedMemory {
 public:
  // Attaches to the "-shm" file of a database, resetting it when no other process is attached.
  static VfsResult<std::shared_ptr<FileShm>> create(const DbPath& shm_path, const DbPath* confined_root);
  ~FileShm() override;

  std::string debug() const override;
  VfsResult<std::shared_ptr<ShmRegion>> map(std::uint32_t region, std::uint64_t region_size, bool extend) override;
  VfsResult<void> lock(ShmLockRequest request) override;
  void barrier() override;
  VfsResult<void> unmap(bool delete_storage) override;

  FileShm(DbPath path, SharedFd file, std::shared_ptr<ShmEntry> entry, const DbPath* confined_root);

  // How many "-shm" files have an entry in this process.
  static std::size_t entries();

 private:
  static VfsResult<std::shared_ptr<FileShm>> attach(const DbPath& shm_path, const DbPath* confined_root,
                                                    const std::shared_ptr<ShmEntry>& entry, SharedFd opened);

  DbPath path_;
  SharedFd file_;
  std::shared_ptr<ShmEntry> entry_;
  std::shared_ptr<const DbPath> root_;
  std::mutex held_mutex_;
  std::array<ShmLockTable::Slot, kShmSlots> held_{};
  std::mutex regions_mutex_;
  std::vector<std::shared_ptr<FileShmRegion>> regions_;
};

}  // namespace qv
