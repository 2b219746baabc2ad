/*
 * Wraps a MemoryVfs to test what survives failed writes, failed syncs and power cuts. Writes and
 * truncations go straight through to the inner file, and for tracked files an undo record is
 * queued under the path until a sync succeeds. A power cut takes the queued operations back and
 * then replays none, some or parts of them. Triggers, counters and queues sit in one State shared
 * by the file system and its open files, whose mutex is held throughout each write, truncation,
 * sync and cut.
 */
#include "vfs/testing/fault_vfs.h"
#include "vfs/testing/forwarding_file.h"

#include <algorithm>
#include <random>

namespace qv::testing {

namespace {

// Counts one event for a trigger; true when it fires now.
bool fires(FaultVfs::Trigger& t, const DbPath& path) {
  // Zero means disarmed. Set to 3, the trigger lets two matching events pass, fires on the third
  // and is then at zero, so it fires once.
  if (t.countdown == 0) return false;
  if (t.only && *t.only != path) return false;
  if (--t.countdown == 0) return true;
  return false;
}

// Takes the operation back on the file, which stands as the operation left it.
void take_back(VfsFile& file, const FaultVfs::PendingOp& op) {
  // A truncation needs its length back before the lost bytes can be written; a write puts the old
  // bytes back first and then cuts off what it added. For 4 bytes written at 8 in a 10-byte file,
  // bytes 8 and 9 are restored and the size goes from 12 to 10.
  if (op.is_truncate) (void)file.truncate(op.size_before);
  if (!op.before.empty()) (void)file.write_all_at(op.offset, op.before);
  if (!op.is_truncate) (void)file.truncate(op.size_before);
}

void apply_op(VfsFile& file, const FaultVfs::PendingOp& op) {
  if (op.is_truncate) (void)file.truncate(op.offset);
  else (void)file.write_all_at(op.offset, op.data);
}

// Each 512-byte sector of the write (counted from the file's start) with
// probability 1/2; a truncation whole, with probability 1/2.
void apply_some_sectors(VfsFile& file, const FaultVfs::PendingOp& op, std::mt19937_64& rng) {
  constexpr std::uint64_t kSector = 512;
  if (op.is_truncate) {
    if (rng() & 1) (void)file.truncate(op.offset);
    return;
  }
  const std::uint64_t end = op.offset + op.data.size();
  for (std::uint64_t at = op.offset; at < end;) {
    // A write of 600 bytes at 700 is split at 1024 into pieces of 324 and 276 bytes, each with its
    // own draw.
    const std::uint64_t next = std::min<std::uint64_t>((at / kSector + 1) * kSector, end);
    if (rng() & 1)
      (void)file.write_all_at(at, ByteSpan(op.data).subspan(static_cast<std::size_t>(at - op.offset),
                                                            static_cast<std::size_t>(next - at)));
    at = next;
  }
}

class FaultFile final : public ForwardingFile {
 public:
  // An untracked file (one deleted on close) still counts its writes and
  // syncs and takes injected faults, but keeps no durable or pending bytes:
  // it cannot outlive the process, so a power cut has nothing to restore.
  FaultFile(std::unique_ptr<VfsFile> inner, DbPath path, std::shared_ptr<FaultVfs::State> state, bool tracked)
      : ForwardingFile(std::move(inner)), path_(std::move(path)), state_(std::move(state)), tracked_(tracked) {}

  std::string debug() const override { return "FaultFile { inner: " + inner_->debug() + " }"; }

  // The operation on the file as it stands now, before it is applied.
  VfsResult<FaultVfs::PendingOp> pending_op(bool is_truncate, std::uint64_t offset, ByteSpan data) {
    FaultVfs::PendingOp op{is_truncate, offset, ByteVec(data.begin(), data.end()), 0, {}};
    QV_TRY(op.size_before, inner_->file_size());
    // Only bytes that exist now can be lost: a truncation loses all from the new size on, a write
    // at most up to the old end. Appends and growth save none, as the old size is enough to undo
    // them.
    const std::uint64_t end = is_truncate ? op.size_before : std::min(op.size_before, offset + data.size());
    if (offset < end) {
      op.before.resize(static_cast<std::size_t>(end - offset));
      QV_TRY_VOID(inner_->read_exact_at(offset, op.before));
    }
    return op;
  }

  VfsResult<void> write_all_at(std::uint64_t offset, ByteSpan data) override {
    std::lock_guard<std::mutex> g(state_->mutex);
    State& s = *state_;
    ++s.writes;
    if (s.dead) return vfs_fail(code::kIoerrWrite, "injected write failure (device lost)");
    if (fires(s.write_fail, path_)) {
      injected(s);
      return vfs_fail(code::kIoerrWrite, "injected write failure");
    }
    if (fires(s.tear, path_)) {
      injected(s);
      std::uint64_t sector = s.tear.sector == 0 ? 512 : s.tear.sector;
      // With 512-byte sectors, a write of 1000 bytes at 100 keeps 412, up to the sector's end. One
      // that fits in its sector is written whole and still reports failure.
      std::uint64_t boundary = (offset / sector + 1) * sector;
      std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(boundary - offset, data.size()));
      ByteSpan part = data.first(keep);
      std::optional<FaultVfs::PendingOp> op;
      if (tracked_) {
        QV_TRY(op, pending_op(false, offset, part));
      }
      QV_TRY_VOID(inner_->write_all_at(offset, part));
      // The part that got through is not yet durable, so a power cut must be able to undo it.
      if (op) s.files[path_].pending.push_back(std::move(*op));
      return vfs_fail(code::kIoerrWrite, "injected torn write");
    }
    std::optional<FaultVfs::PendingOp> op;
    if (tracked_ && !data.empty()) {
      QV_TRY(op, pending_op(false, offset, data));
    }
    QV_TRY_VOID(inner_->write_all_at(offset, data));
    if (op) s.files[path_].pending.push_back(std::move(*op));
    return {};
  }


  VfsResult<void> truncate(std::uint64_t size) override {
    std::lock_guard<std::mutex> g(state_->mutex);
    // Truncations have no trigger and no counter; of the injected faults, only a lost device stops
    // them.
    if (state_->dead) return vfs_fail(code::kIoerrTruncate, "injected truncate failure (device lost)");
    std::optional<FaultVfs::PendingOp> op;
    if (tracked_) {
      QV_TRY(op, pending_op(true, size, {}));
    }
    QV_TRY_VOID(inner_->truncate(size));
    if (op) state_->files[path_].pending.push_back(std::move(*op));
    return {};
  }

  VfsResult<void> sync(std::uint8_t mode) override {
    std::lock_guard<std::mutex> g(state_->mutex);
    State& s = *state_;
    ++s.syncs;
    if (s.dead) return vfs_fail(code::kIoerrFsync, "injected sync failure (device lost)");
    // A failed sync keeps the queue, so the writes before it can still be lost.
    if (fires(s.sync_fail, path_)) {
      injected(s);
      return vfs_fail(code::kIoerrFsync, "injected sync failure");
    }
    QV_TRY_VOID(inner_->sync(mode));
    if (!tracked_) return {};
    // The file as it stands is durable: what was written since the last sync
    // need not be kept to take it back.
    s.files[path_].pending.clear();
    return {};
  }

 private:
  using State = FaultVfs::State;
  using Tracked = FaultVfs::Tracked;
  static void injected(State& s) {
    ++s.injected;
    // From here on writes, truncations and syncs all fail, until clear_faults or a power cut.
    if (s.sticky) s.dead = true;
  }

  DbPath path_;
  std::shared_ptr<State> state_;
  bool tracked_;
};

}  // namespace

std::vector<DirectoryEntry> files_in(const MemoryVfs& vfs, const DbPath& directory) {
  std::vector<DirectoryEntry> out;
  for (const DbPath& file : vfs.paths()) {
    const std::optional<DbPath> holder = file.containing_directory();
    if (!holder || *holder != directory) continue;
    const std::size_t slash = file.bytes().rfind('/');
    out.push_back({slash == std::string::npos ? file.bytes() : file.bytes().substr(slash + 1), EntryKind::File});
  }
  return out;
}

FaultVfs::FaultVfs(std::shared_ptr<MemoryVfs> inner) : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

void FaultVfs::fail_write_after(std::uint64_t k, std::optional<DbPath> only) {
  std::lock_guard<std::mutex> g(state_->mutex);
  // With k of 1 the next matching write fails; 0 disarms. A trigger set earlier is replaced.
  state_->write_fail = Trigger{k, std::move(only), 0};
}

void FaultVfs::fail_sync_after(std::uint64_t k, std::optional<DbPath> only) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->sync_fail = Trigger{k, std::move(only), 0};
}

void FaultVfs::tear_write_after(std::uint64_t k, std::uint32_t sector, std::optional<DbPath> only) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->tear = Trigger{k, std::move(only), sector};
}

void FaultVfs::set_sticky(bool sticky) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->sticky = sticky;
}

void FaultVfs::clear_faults() {
  std::lock_guard<std::mutex> g(state_->mutex);
  // Counters, queued operations and the sticky setting stay.
  state_->write_fail = state_->sync_fail = state_->tear = Trigger{};
  state_->dead = false;
}

std::uint64_t FaultVfs::writes() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->writes;
}
std::uint64_t FaultVfs::syncs() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->syncs;
}
std::uint64_t FaultVfs::injected_failures() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->injected;
}

void FaultVfs::power_cut() { cut(Keep::Nothing, 0); }
void FaultVfs::power_cut_keeping_some(std::uint64_t seed) { cut(Keep::Operations, seed); }
void FaultVfs::power_cut_keeping_sectors(std::uint64_t seed) { cut(Keep::Sectors, seed); }

void FaultVfs::cut(Keep keep, std::uint64_t seed) {
  std::lock_guard<std::mutex> g(state_->mutex);
  std::mt19937_64 rng(seed);
  for (auto& [path, t] : state_->files) {
    // The queue is emptied for good: what remains after the cut is the new durable state.
    std::vector<PendingOp> pending = std::move(t.pending);
    t.pending.clear();
    if (!inner_->contains(path)) continue;
    OpenOptions o;
    o.kind = FileKind::Transient;
    // Opened from the inner file system, since a FaultFile would wait for the mutex held here and
    // queue the repairs as new operations.
    auto f = inner_->open(path, o);
    if (!f) continue;
    // In place, so no copy of the file is made.
    for (auto op = pending.rbegin(); op != pending.rend(); ++op) take_back(**f, *op);
    // The queued operations have been undone newest first, because each record describes the file
    // just before its own operation. Survivors are now replayed in their original order.
    for (const PendingOp& op : pending) {
      if (keep == Keep::Operations && (rng() & 1)) apply_op(**f, op);
      if (keep == Keep::Sectors) apply_some_sectors(**f, op, rng);
    }
  }
  // Power is back, though triggers that have not fired stay armed.
  state_->dead = false;
}

std::string FaultVfs::debug() const { return "FaultVfs { inner: " + inner_->debug() + " }"; }

VfsResult<std::unique_ptr<VfsFile>> FaultVfs::open(const DbPath& path, OpenOptions options) {
  QV_TRY(auto f, inner_->open(path, options));
  if (options.delete_on_close)
    return std::unique_ptr<VfsFile>(new FaultFile(std::move(f), path, state_, false));
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    // An existing entry is kept, so unsynced operations outlast closing and reopening the file.
    auto it = state_->files.find(path);
    // A file that existed before the wrapper saw it counts as durable as it
    // stands; one made here starts empty, and empty is what a power cut
    // leaves of it until it is synced.
    if (it == state_->files.end()) state_->files.emplace(path, Tracked{});
  }
  return std::unique_ptr<VfsFile>(new FaultFile(std::move(f), path, state_, true));
}

VfsResult<void> FaultVfs::delete_file(const DbPath& path, bool sync_directory) {
  QV_TRY_VOID(inner_->delete_file(path, sync_directory));
  std::lock_guard<std::mutex> g(state_->mutex);
  // The deletion itself is not undone by a power cut.
  state_->files.erase(path);
  return {};
}

VfsResult<void> FaultVfs::rename(const DbPath& from, const DbPath& to) {
  QV_TRY_VOID(inner_->rename(from, to));
  std::lock_guard<std::mutex> g(state_->mutex);
  auto it = state_->files.find(from);
  if (it != state_->files.end()) {
    Tracked t = std::move(it->second);
    state_->files.erase(it);
    // Queued operations follow the file to its new name; those of a file replaced there go with
    // its contents.
    state_->files[to] = std::move(t);
  } else {
    state_->files.erase(to);
  }
  return {};
}

}  // namespace qv::testing
