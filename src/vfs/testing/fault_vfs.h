#pragma once
// A file system for crash tests: a MemoryVfs underneath, with injected write
// and sync failures, torn writes, and simulated power cuts that lose what was
// written since each file's last sync.
//
// Model: writes and truncations reach the in-memory file at once (other handles
// see them), and are also remembered as pending for the file's path. A sync of
// a file makes its current bytes durable. A power cut sets every tracked file
// back to its durable bytes (a file never synced becomes empty), optionally
// replaying a random subset of the pending operations, or of their 512-byte
// sectors, on top. Deletes and renames are durable at once. Handles opened
// before a power cut should be dropped by the test; the files are reopened
// afterwards. A file opened to be deleted on close (a spill file) is not
// tracked: it ends with the process a power cut ends, so nothing of it is
// kept to restore, however much is written.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vfs/memory.h"

namespace qv::testing {

// The files of a memory file system whose containing directory is
// `directory`, as a listing of that directory on disk gives them: the memory
// file system itself holds no directories and lists none.
std::vector<DirectoryEntry> files_in(const MemoryVfs& vfs, const DbPath& directory);

class FaultVfs final : public Vfs {
 public:
  explicit FaultVfs(std::shared_ptr<MemoryVfs> inner = MemoryVfs::create());
  static std::shared_ptr<FaultVfs> create() { return std::make_shared<FaultVfs>(); }

  // The k-th write (1 = the next one) fails with IOERR_WRITE and writes nothing; 0 disarms.
  // With `only`, just writes to that path count.
  void fail_write_after(std::uint64_t k, std::optional<DbPath> only = std::nullopt);
  // The k-th sync fails with IOERR_FSYNC and makes nothing durable; 0 disarms.
  void fail_sync_after(std::uint64_t k, std::optional<DbPath> only = std::nullopt);
  // The k-th write stores only its bytes up to the first `sector` boundary after
  // its offset, then fails with IOERR_WRITE; 0 disarms.
  void tear_write_after(std::uint64_t k, std::uint32_t sector = 512, std::optional<DbPath> only = std::nullopt);
  // After an injected failure, every later write and sync fails too (a lost device).
  void set_sticky(bool sticky);
  void clear_faults();

  // Every tracked file loses what was written since its last sync.
  void power_cut();
  // Like power_cut, but each pending operation survives with probability 1/2
  // (in order), as a disk that reorders and drops unsynced writes might leave it.
  void power_cut_keeping_some(std::uint64_t seed);
  // Like power_cut, but each 512-byte sector of every pending write, and each
  // pending truncation, survives with probability 1/2 (in order), every file
  // on its own: a write may be left torn anywhere, and a file's later writes
  // may last while another file's earlier ones are lost.
  void power_cut_keeping_sectors(std::uint64_t seed);

  std::uint64_t writes() const;
  std::uint64_t syncs() const;
  std::uint64_t injected_failures() const;
  const std::shared_ptr<MemoryVfs>& inner() const { return inner_; }

  std::string debug() const override;
  std::string name() const override { return "fault"; }
  VfsResult<std::unique_ptr<VfsFile>> open(const DbPath& path, OpenOptions options) override;
  VfsResult<void> delete_file(const DbPath& path, bool sync_directory) override;
  VfsResult<void> rename(const DbPath& from, const DbPath& to) override;
  VfsResult<bool> access(const DbPath& path, AccessKind kind) override { return inner_->access(path, kind); }
  VfsResult<DbPath> full_pathname(const DbPath& path) override { return inner_->full_pathname(path); }
  VfsResult<void> randomness(MutByteSpan buffer) override { return inner_->randomness(buffer); }
  VfsResult<WallTime> current_time() override { return inner_->current_time(); }
  VfsResult<DbPath> temp_path(std::string_view prefix) override { return inner_->temp_path(prefix); }
  VfsResult<void> sleep(std::uint64_t microseconds) override { return inner_->sleep(microseconds); }
  VfsResult<std::vector<DirectoryEntry>> list_directory(const DbPath& path) override {
    return files_in(*inner_, path);
  }

  // A write or truncation since the file's last sync, with what it replaced,
  // so a power cut can take it back.
  struct PendingOp {
    bool is_truncate = false;
    std::uint64_t offset = 0;  // the new size for a truncation
    ByteVec data;
    std::uint64_t size_before = 0;
    ByteVec before;  // the bytes it overwrote or cut off, from `offset` on
  };
  // The durable bytes are the file as it stands with its pending operations
  // taken back, newest first: nothing but the unsynced changes is kept beside
  // the file itself.
  struct Tracked {
    std::vector<PendingOp> pending;
  };
  struct Trigger {
    std::uint64_t countdown = 0;  // 0: disarmed
    std::optional<DbPath> only;
    std::uint32_t sector = 0;
  };
  struct State {
    mutable std::mutex mutex;
    std::map<DbPath, Tracked> files;
    Trigger write_fail, sync_fail, tear;
    bool sticky = false;
    bool dead = false;
    std::uint64_t writes = 0, syncs = 0, injected = 0;
  };

 private:
  enum class Keep { Nothing, Operations, Sectors };
  void cut(Keep keep, std::uint64_t seed);

  std::shared_ptr<MemoryVfs> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
