/*
 * Applies changes to an in-memory file system, appends each successful one to a journal, and
 * replays the start of such a journal into the files a crash would leave. The file system and its
 * open files share the journal, and its mutex is held across both the inner call and the append,
 * so the journal's order is the order in which changes took effect. Replay needs no live file
 * system: it works from a list of changes, tracks current bytes, durable bytes and unsynced
 * changes for each path, and writes the chosen outcome to new files.
 */
#include "vfs/testing/recording_vfs.h"
#include "vfs/testing/forwarding_file.h"

#include <algorithm>
#include <map>
#include <random>

namespace qv::testing {

namespace {

using Change = RecordingVfs::Change;
using Kind = Change::Kind;
constexpr std::uint64_t kSector = 512;
constexpr const char* kKilled = "the process holding the file was killed";

// Overrides the changing calls only, so reads and locks still work after a kill. The shared
// journal stays alive as long as a handle does, even if the file system object is gone.
class RecordingFile final : public ForwardingFile {
 public:
  RecordingFile(std::unique_ptr<VfsFile> inner, DbPath path, std::shared_ptr<RecordingVfs::Journal> journal)
      : ForwardingFile(std::move(inner)), path_(std::move(path)), journal_(std::move(journal)) {}

  std::string debug() const override { return "RecordingFile { inner: " + inner_->debug() + " }"; }
  VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) override {
    std::lock_guard<std::mutex> g(journal_->mutex);
    // Tested under the mutex that `kill_process` takes, so once that call returns no write can
    // still slip into the file or the journal.
    if (journal_->killed) return vfs_fail(code::kIoerrWrite, kKilled);
    QV_TRY_VOID(inner_->write_all_at(offset, data));
    // An empty write is left out: on replay, one past the end would make `write_at` extend the
    // file to its offset.
    if (!data.empty())
      journal_->changes.push_back({Kind::Write, path_, {}, offset, ByteVec(data.begin(), data.end())});
    return {};
  }
  VfsResult<void> truncate(std::uint64_t size) override {
    std::lock_guard<std::mutex> g(journal_->mutex);
    if (journal_->killed) return vfs_fail(code::kIoerrTruncate, kKilled);
    QV_TRY_VOID(inner_->truncate(size));
    journal_->changes.push_back({Kind::Truncate, path_, {}, size, {}});
    return {};
  }
  VfsResult<void> sync(std::uint8_t mode) override {
    std::lock_guard<std::mutex> g(journal_->mutex);
    if (journal_->killed) return vfs_fail(code::kIoerrFsync, kKilled);
    QV_TRY_VOID(inner_->sync(mode));
    // The mode is not recorded, so replay treats every successful sync alike, as making the whole
    // file durable.
    journal_->changes.push_back({Kind::Sync, path_, {}, 0, {}});
    return {};
  }

 private:
  DbPath path_;
  std::shared_ptr<RecordingVfs::Journal> journal_;
};

// Extends the file when the write ends past its end and never shortens it: 3 bytes at offset 10 of
// a 4-byte file give 13 bytes, with the gap from 4 to 9 filled by the resize.
void write_at(ByteVec& file, std::uint64_t offset, ByteSpan data) {
  if (file.size() < offset + data.size()) file.resize(static_cast<std::size_t>(offset + data.size()));
  std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Callers pass only writes and truncations; another kind would be taken for a write. A truncation
// sets the exact size, so it can lengthen the file too.
void apply(ByteVec& file, const Change& change) {
  if (change.kind == Kind::Truncate) file.resize(static_cast<std::size_t>(change.offset));
  else write_at(file, change.offset, change.data);
}

// A file as the crash finds it: its bytes now, as its last sync left them,
// and the changes since.
struct FileState {
  ByteVec now;
  ByteVec durable;
  // Applying these to `durable` in order gives `now`; replay must update both together to keep
  // that true.
  std::vector<Change> pending;
};

// The part of a write up to its first sector boundary.
Change torn(const Change& write) {
  Change part = write;
  // The next boundary strictly after the offset: a write of 1000 bytes at 700 has its boundary at
  // 1024 and keeps 324 bytes, while one at 512 keeps a full 512. A write that ends before the
  // boundary is kept whole.
  const std::uint64_t boundary = (write.offset / kSector + 1) * kSector;
  part.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(boundary - write.offset, write.data.size())));
  return part;
}

// The durable bytes with each sector of each pending write, and each pending
// truncation, kept with probability 1/2.
ByteVec keeping_some(const FileState& file, std::mt19937_64& rng) {
  ByteVec out = file.durable;
  for (const Change& change : file.pending) {
    if (change.kind == Kind::Truncate) {
      if (rng() & 1) apply(out, change);
      continue;
    }
    std::uint64_t at = change.offset;
    while (at < change.offset + change.data.size()) {
      // Cuts the write at sector boundaries, with shorter pieces at the ends: 1000 bytes at 700
      // become 700-1024, 1024-1536 and 1536-1700, and each piece gets its own draw. A lost piece
      // leaves whatever earlier kept changes put there.
      const std::uint64_t end = std::min<std::uint64_t>((at / kSector + 1) * kSector, change.offset + change.data.size());
      if (rng() & 1)
        write_at(out, at, ByteSpan(change.data).subspan(static_cast<std::size_t>(at - change.offset),
                                                         static_cast<std::size_t>(end - at)));
      at = end;
    }
  }
  return out;
}

}  // namespace

std::size_t RecordingVfs::changes() const {
  std::lock_guard<std::mutex> g(journal_->mutex);
  return journal_->changes.size();
}

void RecordingVfs::kill_process(bool killed) {
  std::lock_guard<std::mutex> g(journal_->mutex);
  // Handles read this flag on each change, so passing false lets the ones already open write
  // again.
  journal_->killed = killed;
}

std::vector<RecordingVfs::Change> RecordingVfs::journal() const {
  std::lock_guard<std::mutex> g(journal_->mutex);
  // A copy made under the lock, so a caller can replay it while the run goes on adding changes.
  return journal_->changes;
}

VfsResult<std::unique_ptr<VfsFile>> RecordingVfs::open(const DbPath& path, OpenOptions options) {
  std::lock_guard<std::mutex> g(journal_->mutex);
  // Must be asked before the open, which would make the file exist either way. An existing file
  // can still be opened after a kill.
  const bool made = options.create && !inner_->contains(path);
  if (made && journal_->killed) return vfs_fail(code::kCantOpen, kKilled);
  QV_TRY(auto f, inner_->open(path, options));
  // Returned unwrapped, so its writes are neither journaled nor stopped by a kill.
  if (options.delete_on_close) return f;
  if (made) journal_->changes.push_back({Kind::Create, path, {}, 0, {}});
  return std::unique_ptr<VfsFile>(new RecordingFile(std::move(f), path, journal_));
}

VfsResult<void> RecordingVfs::delete_file(const DbPath& path, bool sync_directory) {
  std::lock_guard<std::mutex> g(journal_->mutex);
  if (journal_->killed) return vfs_fail(code::kIoerrDelete, kKilled);
  QV_TRY_VOID(inner_->delete_file(path, sync_directory));
  journal_->changes.push_back({Kind::Delete, path, {}, 0, {}});
  return {};
}

VfsResult<void> RecordingVfs::rename(const DbPath& from, const DbPath& to) {
  std::lock_guard<std::mutex> g(journal_->mutex);
  if (journal_->killed) return vfs_fail(code::kIoerrWrite, kKilled);
  QV_TRY_VOID(inner_->rename(from, to));
  journal_->changes.push_back({Kind::Rename, from, to, 0, {}});
  return {};
}

const char* crash_name(Crash crash) {
  switch (crash) {
    case Crash::Kill: return "a kill";
    case Crash::PowerCutKeepingNothing: return "a power cut keeping nothing unsynced";
    case Crash::PowerCutKeepingSome: return "a power cut keeping some unsynced sectors";
  }
  return "?";
}

std::shared_ptr<FaultVfs> files_after_crash(std::span<const RecordingVfs::Change> journal, std::size_t at,
                                             Crash crash, std::uint64_t seed) {
  std::map<DbPath, FileState> files;
  // Changes before `at` have completed; an `at` past the end replays the whole journal.
  for (std::size_t i = 0; i < at && i < journal.size(); ++i) {
    const Change& change = journal[i];
    switch (change.kind) {
      case Kind::Create: files[change.path] = FileState{}; break;
      case Kind::Write:
      case Kind::Truncate: {
        FileState& file = files[change.path];
        apply(file.now, change);
        file.pending.push_back(change);
        break;
      }
      case Kind::Sync: {
        FileState& file = files[change.path];
        file.durable = file.now;
        file.pending.clear();
        break;
      }
      case Kind::Delete: files.erase(change.path); break;
      case Kind::Rename: {
        auto it = files.find(change.path);
        if (it == files.end()) break;
        // The unsynced changes move along, so a rename does not make them durable. Erasing the old
        // entry before assigning the new one keeps the file when both names are equal.
        FileState moved = std::move(it->second);
        files.erase(it);
        files[change.to] = std::move(moved);
        break;
      }
    }
  }
  // The write under way when the crash came: a kill stops it after its first
  // sector at most; a power cut may have put any of its sectors on the disk.
  if (at < journal.size() && journal[at].kind == Kind::Write) {
    const Change part = crash == Crash::Kill ? torn(journal[at]) : journal[at];
    FileState& file = files[part.path];
    apply(file.now, part);
    file.pending.push_back(part);
  }
  // One generator serves all files in the map's path order, so the same journal, `at`, crash and
  // seed give the same files.
  std::mt19937_64 rng(seed);
  auto out = MemoryVfs::create();
  for (const auto& [path, file] : files) {
    const ByteVec bytes = crash == Crash::Kill                     ? file.now
                          : crash == Crash::PowerCutKeepingNothing ? file.durable
                                                                   : keeping_some(file, rng);
    // Opened even when there are no bytes to write, so a file that lost all its contents still
    // exists, empty.
    auto f = out->open(path, OpenOptions{.kind = FileKind::Transient, .create = true});
    if (!f) continue;
    if (!bytes.empty()) (void)(*f)->write_all_at(0, bytes);
  }
  // The bytes were written beneath this wrapper, so it holds none of them as pending and its own
  // power cuts will not take them back.
  return std::make_shared<FaultVfs>(std::move(out));
}

}  // namespace qv::testing
