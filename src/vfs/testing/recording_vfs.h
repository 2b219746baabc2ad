#pragma once
// A file system for power-cut tests: a MemoryVfs underneath, and a journal
// of every change made through it (each file made, write, truncation, sync,
// delete and rename, in order), from which `files_after_crash` rebuilds the
// files as a crash at any point of the run would have left them.
//
// Model of a crash while the journal's `at`-th change is under way:
// - a kill of the process keeps every change before it, and of a write under
//   way the part up to its first 512-byte boundary;
// - a power cut keeps each file as its last sync left it (a file never synced
//   is empty), and, keeping some, each 512-byte sector of every write since
//   that sync (the write under way too, any of its sectors) and each
//   truncation since, each with probability 1/2, in order, every file on its
//   own: a later log segment's writes may last while an earlier one's
//   unsynced tail is lost.
// Deletes and renames last at once. While `kill_process` holds, the files
// take nothing more (every change fails), as a killed process leaves them
// with its unsynced writes still in the page cache: the next opener reads
// them, and a later power cut may still take them. A file opened to be
// deleted on close (a spill file) is not recorded: nothing of it outlives the
// process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vfs/memory.h"
#include "vfs/testing/fault_vfs.h"

namespace qv::testing {

class RecordingVfs final : public Vfs {
 public:
  struct Change {
    enum class Kind { Create, Write, Truncate, Sync, Delete, Rename };
    Kind kind = Kind::Write;
    DbPath path;
    DbPath to;                 // a rename's new path
    std::uint64_t offset = 0;  // the new size for a truncation
    ByteVec data;
  };

  RecordingVfs() : inner_(MemoryVfs::create()) {}
  static std::shared_ptr<RecordingVfs> create() { return std::make_shared<RecordingVfs>(); }

  // The number of changes recorded so far.
  std::size_t changes() const;
  // While set, every write, truncation, sync, file made, delete and rename
  // fails and nothing is recorded: the process that held the files was
  // killed, and its handles are dropped without a word reaching them.
  void kill_process(bool killed);
  std::vector<Change> journal() const;

  std::string debug() const override { return "RecordingVfs { inner: " + inner_->debug() + " }"; }
  std::string name() const override { return "recording"; }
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

  struct Journal {
    mutable std::mutex mutex;
    std::vector<Change> changes;
    bool killed = false;
  };

 private:
  std::shared_ptr<MemoryVfs> inner_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

enum class Crash { Kill, PowerCutKeepingNothing, PowerCutKeepingSome };
const char* crash_name(Crash crash);

// The files a crash leaves while change `at` of the journal is under way (at
// the journal's size: after the last change), on a new file system that
// lists its directories.
std::shared_ptr<FaultVfs> files_after_crash(std::span<const RecordingVfs::Change> journal, std::size_t at,
                                             Crash crash, std::uint64_t seed = 0);

}  // namespace qv::testing
