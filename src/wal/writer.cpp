#include "wal/writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "wal/segment.h"

namespace qv::wal {
namespace {

DbError misuse(std::string detail) { return DbError::detailed(code::kMisuse, std::move(detail)); }

void bump(std::uint64_t& counter, std::uint64_t by = 1) { counter = counter > UINT64_MAX - by ? UINT64_MAX : counter + by; }

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims Unicode white space: ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (is_space(b(i))) return 1;
  if (i + 1 < s.size() && b(i) == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    const unsigned a = b(i), c = b(i + 1), d = b(i + 2);
    if (a == 0xE1 && c == 0x9A && d == 0x80) return 3;
    if (a == 0xE2 && c == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (a == 0xE2 && c == 0x81 && d == 0x9F) return 3;
    if (a == 0xE3 && c == 0x80 && d == 0x80) return 3;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = space_at(s, 0)) != 0;) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// Leaves the bytes a resize adds unset: the log's buffer grows by a record's
// length and the record is encoded over every one of those bytes at once.
template <class T>
struct UnsetOnResize : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetOnResize<U>;
  };
  UnsetOnResize() = default;
  template <class U>
  UnsetOnResize(const UnsetOnResize<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using LogBuffer = std::vector<std::uint8_t, UnsetOnResize<std::uint8_t>>;

// Makes room for `more` bytes past the buffer's end, doubling the allocation:
// an exact reserve would copy the whole buffer for each record. The bytes
// move in one memcpy; the vector's own reserve moves them one at a time
// through the allocator.
void make_room(LogBuffer& buffer, std::size_t more) {
  const std::size_t need = buffer.size() + more;
  if (need <= buffer.capacity()) return;
  LogBuffer grown;
  grown.reserve(std::max(need, buffer.capacity() * 2));
  grown.resize(buffer.size());
  if (!buffer.empty()) std::memcpy(grown.data(), buffer.data(), buffer.size());
  buffer.swap(grown);
}

// Room at the end of the log's buffer for the record being appended.
class BufferTail final : public RecordSink {
 public:
  explicit BufferTail(LogBuffer& buffer) : buffer_(buffer) {}
  std::uint8_t* room(std::uint64_t length) override {
    const std::size_t start = buffer_.size();
    make_room(buffer_, length);
    buffer_.resize(start + length);
    return buffer_.data() + start;
  }

 private:
  LogBuffer& buffer_;
};

struct OpenSegment {
  DbPath path;
  std::unique_ptr<VfsFile> file;
  std::uint64_t sequence = 0;
  std::uint64_t first_lsn = 0;
};

Result<SegmentHeader> read_header(VfsFile& file) {
  ByteVec bytes(segment::kHeaderSize);
  if (auto r = file.read_exact_at(0, bytes); !r) return fail(r.error().into_db_error());
  return SegmentHeader::decode(bytes);
}

// Opens segment `sequence` wanting `first_lsn`, reusing a file whose header
// belongs here (when `reuse` allows) and starts no later; anything else is
// truncated and given a fresh header.
Result<OpenSegment> open_segment(Vfs& vfs, DbPath path, const Identity& identity, std::uint64_t sequence,
                                 std::uint64_t first_lsn, std::unique_ptr<VfsFile> kept, bool reuse) {
  OpenSegment seg{std::move(path), std::move(kept), sequence, first_lsn};
  if (!seg.file) {
    auto file = vfs.open(seg.path, OpenOptions{.kind = FileKind::Wal, .create = true});
    if (!file) return fail(file.error().into_db_error());
    seg.file = std::move(*file);
  }
  auto size = seg.file->file_size();
  if (!size) return fail(size.error().into_db_error());
  if (reuse && *size >= segment::kHeaderSize) {
    ByteVec bytes(segment::kHeaderSize);
    auto r = seg.file->read_exact_at(0, bytes);
    if (!r && r.error().code != code::kIoerrShortRead) return fail(r.error().into_db_error());
    if (r) {
      auto header = SegmentHeader::decode(bytes);
      if (header && header->belongs_to(identity, sequence) && header->first_lsn <= first_lsn) {
        seg.first_lsn = header->first_lsn;
        return seg;
      }
    }
  }
  if (auto r = seg.file->truncate(0); !r) return fail(r.error().into_db_error());
  ByteVec bytes(segment::kHeaderSize);
  QV_TRY_VOID((SegmentHeader{identity, sequence, first_lsn}.encode(bytes)));
  if (auto r = seg.file->write_all_at(0, bytes); !r) return fail(r.error().into_db_error());
  // The header is made durable at once: a fold's meta may name the segment
  // as its redo point before any record in it is synced, and recovery must
  // then find the segment whole, if empty.
  if (auto r = seg.file->sync(0); !r) return fail(r.error().into_db_error());
  return seg;
}

}  // namespace

struct Wal::State {
  mutable std::mutex mutex;  // the state lock
  std::condition_variable gate;
  std::optional<DbError> failure;
  LogBuffer buffer;
  std::uint64_t buffer_lsn = 0;
  std::uint64_t next_lsn = 0;
  std::uint64_t written_end = 0;
  std::uint64_t durable_end = 0;
  std::uint64_t unsynced = 0;
  std::uint64_t since_checkpoint = 0;
  std::uint64_t fold_mark = 0;
  WalStats stats;
  bool flushing = false;
  // False for a log nothing reads back: records take their lsns, but their
  // bytes are neither encoded nor written (see Wal::keep_no_records).
  bool keeps_records = true;

  Identity identity{};
  VfsRef vfs;
  DbPath database_path;

  mutable std::mutex segment_mutex;  // the segment lock, taken after the state lock
  OpenSegment segment;

  std::atomic<std::uint64_t> segment_start{0};
  std::uint64_t segment_limit = writer::kMinSegmentLimit;
  std::atomic<Synchronous> synchronous{Synchronous::Full};
  // The lowest segment that may still be on disk; 0 until the first retire
  // after opening finds it.
  std::atomic<std::uint64_t> lowest_sequence{0};

  DbPath path_of(std::uint64_t sequence) const { return writer::segment_path(database_path, std::nullopt, sequence); }
};

namespace synchronous {

Result<Synchronous> parse(std::string_view text) {
  std::string word(trim(text));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "0" || word == "off") return Synchronous::Off;
  if (word == "1" || word == "normal") return Synchronous::Normal;
  if (word == "2" || word == "3" || word == "full" || word == "extra") return Synchronous::Full;
  return fail(misuse(word + " is not a synchronous policy"));
}

std::string_view name(Synchronous policy) {
  switch (policy) {
    case Synchronous::Off: return "off";
    case Synchronous::Normal: return "normal";
    case Synchronous::Full: return "full";
  }
  return "full";
}

}  // namespace synchronous

Result<Wal> Wal::open(VfsRef vfs, const DbPath& database, const Identity& identity, std::uint64_t start_lsn,
                      std::uint64_t sequence, std::uint64_t segment_limit, Synchronous synchronous) {
  return open_with(std::move(vfs), database, identity, start_lsn, sequence, segment_limit, synchronous, {});
}

Result<Wal> Wal::open_with(VfsRef vfs, const DbPath& database, const Identity& identity, std::uint64_t start_lsn,
                           std::uint64_t sequence, std::uint64_t segment_limit, Synchronous synchronous,
                           KeptSegment kept) {
  auto s = std::make_shared<State>();
  s->identity = identity;
  s->vfs = std::move(vfs);
  s->database_path = database;
  s->segment_limit = std::max(segment_limit, writer::kMinSegmentLimit);
  s->synchronous = synchronous;
  sequence = std::max<std::uint64_t>(sequence, 1);
  std::unique_ptr<VfsFile> file;
  if (kept.file && kept.writable && kept.sequence == sequence) file = std::move(kept.file);
  kept.file.reset();
  QV_TRY(s->segment, open_segment(*s->vfs, s->path_of(sequence), identity, sequence, start_lsn, std::move(file), true));
  s->buffer.reserve(writer::kBufferCapacity);
  s->buffer_lsn = s->next_lsn = s->written_end = s->durable_end = start_lsn;
  s->stats.segments = 1;
  s->segment_start = s->segment.first_lsn;
  return Wal(std::move(s));
}

Result<std::uint64_t> Wal::append(std::uint64_t txn, const Record& record) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.failure && minus(s.next_lsn, s.segment_start.load()) >= s.segment_limit) {
    const std::uint64_t at = s.next_lsn;
    lock.unlock();
    QV_TRY_VOID(roll_at(at));
    lock.lock();
  }
  if (s.failure) return fail(*s.failure);
  const std::uint64_t lsn = s.next_lsn;
  BufferTail tail(s.buffer);
  QV_TRY(const std::uint64_t length,
         s.keeps_records ? record.encode_into(tail, lsn, txn, s.durable_end) : record.encoded_length());
  s.next_lsn += length;
  bump(s.stats.records);
  bump(s.stats.bytes, length);
  bump(s.since_checkpoint, length);
  const bool full = s.buffer.size() > writer::kFlushAbove;
  lock.unlock();
  if (full) QV_TRY_VOID(flush());
  return lsn;
}

Result<std::uint64_t> Wal::commit(std::uint64_t txn, std::uint64_t value) {
  QV_TRY(std::uint64_t lsn, append(txn, Record{Commit{value}}));
  std::uint64_t first;
  {
    std::lock_guard seg(state_->segment_mutex);
    first = state_->segment.first_lsn;
  }
  const std::uint64_t r = (minus(next_lsn(), first) + segment::kHeaderSize) % 512;
  if (r != 0) {
    const std::uint64_t pad = r <= 480 ? 512 - r : 1024 - r;
    QV_TRY_VOID(append(0, Record{Padding{static_cast<std::uint32_t>(pad - record::kHeaderSize)}}));
  }
  QV_TRY_VOID(await_commit(next_lsn()));
  return lsn;
}

Result<void> Wal::await_commit(std::uint64_t lsn) {
  State& s = *state_;
  bool sync = false;
  switch (s.synchronous.load()) {
    case Synchronous::Off: break;
    case Synchronous::Full: sync = true; break;
    case Synchronous::Normal: {
      std::lock_guard lock(s.mutex);
      sync = minus(s.next_lsn, s.written_end) + s.unsynced >= writer::kNormalSyncBytes;
      break;
    }
  }
  return drain(lsn, sync);
}

Result<void> Wal::sync() { return drain(next_lsn(), true); }

void Wal::keep_no_records() {
  std::lock_guard lock(state_->mutex);
  state_->keeps_records = false;
}

bool Wal::keeps_records() const {
  std::lock_guard lock(state_->mutex);
  return state_->keeps_records;
}

Result<void> Wal::flush() { return drain(next_lsn(), false); }

Result<void> Wal::drain(std::uint64_t target, bool sync) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.failure) return fail(*s.failure);
    if ((sync ? s.durable_end : s.written_end) >= target) return {};
    if (s.flushing) {
      bump(s.stats.followers);
      s.gate.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    s.flushing = true;
    LogBuffer taken;
    taken.swap(s.buffer);
    const std::uint64_t start = s.buffer_lsn;
    // A log that keeps no records holds none of the bytes past its buffer:
    // a drain counts them written (and synced) all the same.
    const std::uint64_t end = s.keeps_records ? start + taken.size() : s.next_lsn;
    lock.unlock();

    std::optional<DbError> error;
    bool wrote = false, synced = false;
    {
      std::lock_guard seg(s.segment_mutex);
      if (!taken.empty()) {
        if (start < s.segment.first_lsn) {
          error = misuse("a log drain would write before the segment it is in");
        } else if (auto r = s.segment.file->write_all_at(segment::kHeaderSize + (start - s.segment.first_lsn), taken);
                   !r) {
          error = r.error().into_db_error();
        } else {
          wrote = true;
        }
      }
      if (!error && sync) {
        if (auto r = s.segment.file->sync(0); !r) {
          error = r.error().into_db_error();
        } else {
          synced = true;
        }
      }
    }

    lock.lock();
    s.flushing = false;
    if (error) {
      // Nothing is lost from memory: the taken bytes go back in front.
      taken.insert(taken.end(), s.buffer.begin(), s.buffer.end());
      s.buffer.swap(taken);
      s.failure = *error;
      s.gate.notify_all();
      return fail(std::move(*error));
    }
    s.buffer_lsn = end;
    s.written_end = std::max(s.written_end, end);
    if (wrote) bump(s.stats.writes);
    if (synced) {
      bump(s.stats.syncs);
      s.durable_end = s.written_end;
      s.unsynced = 0;
    } else {
      bump(s.unsynced, end - start);
    }
    if (s.buffer.empty()) {
      // Keep the allocation for the next appends, cut back when it grew large.
      if (taken.capacity() > writer::kRecycledCapacity) {
        LogBuffer recycled;
        recycled.reserve(writer::kRecycledCapacity);
        s.buffer.swap(recycled);
      } else {
        taken.clear();
        s.buffer.swap(taken);
      }
    }
    s.gate.notify_all();
  }
}

Result<void> Wal::roll_at(std::uint64_t lsn) {
  State& s = *state_;
  // The segment left behind is always synced, whatever the policy: recovery
  // relies on a later segment proving the earlier ones durable.
  QV_TRY_VOID(drain(lsn, true));
  {
    std::lock_guard seg(s.segment_mutex);
    const std::uint64_t next = s.segment.sequence + 1;
    QV_TRY(OpenSegment fresh, open_segment(*s.vfs, s.path_of(next), s.identity, next, lsn, nullptr, false));
    // The segment left behind says the new one exists, so that losing the
    // new one whole is told from a log that ended earlier.
    QV_TRY_VOID(segment::record_successor(*s.vfs, s.database_path, *s.segment.file));
    s.segment_start = fresh.first_lsn;
    s.segment = std::move(fresh);
  }
  std::lock_guard lock(s.mutex);
  s.buffer_lsn = lsn;
  bump(s.stats.segments);
  return {};
}

Result<bool> Wal::roll_segment() { return roll_when(0); }

Result<bool> Wal::roll_segment_if_full() {
  return roll_when(std::min(state_->segment_limit, writer::kFoldKeepBytes));
}

// Rolls when the open segment holds records and at least `bytes` of them.
Result<bool> Wal::roll_when(std::uint64_t bytes) {
  std::uint64_t at;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->failure) return fail(*state_->failure);
    std::lock_guard seg(state_->segment_mutex);
    if (state_->next_lsn <= state_->segment.first_lsn || state_->next_lsn - state_->segment.first_lsn < bytes)
      return false;
    at = state_->next_lsn;
  }
  QV_TRY_VOID(roll_at(at));
  return true;
}

namespace {

// The first lsn of a segment file's header, read without the identity check.
std::optional<std::uint64_t> first_lsn_on_disk(Vfs& vfs, const DbPath& path) {
  auto file = vfs.open(path, OpenOptions{.kind = FileKind::Wal, .read_only = true});
  if (!file) return std::nullopt;
  auto header = read_header(**file);
  if (!header) return std::nullopt;
  return header->first_lsn;
}

// Whether a segment holds nothing at or above lsn: the next segment starts at
// or below it, or, when the next one cannot be read, the segment's own bytes
// end at or below it.
bool wholly_below(Vfs& vfs, VfsFile& file, const SegmentHeader& header, const DbPath& next, std::uint64_t lsn) {
  if (header.first_lsn >= lsn) return false;
  if (auto next_first = first_lsn_on_disk(vfs, next)) return *next_first <= lsn;
  auto size = file.file_size();
  return size && header.first_lsn + minus(*size, segment::kHeaderSize) <= lsn;
}

// The lowest segment of the unbroken run of files below the open one. Only
// segments wholly below a checkpoint are ever deleted, oldest first, so every
// segment still needed lies in that run; probing down from the open segment
// costs the run's length, not the sequence number (which grows for the
// file's whole life).
std::uint64_t lowest_present(Vfs& vfs, const DbPath& database, std::uint64_t open) {
  std::uint64_t lowest = open;
  while (lowest > 1) {
    auto exists = vfs.access(writer::segment_path(database, std::nullopt, lowest - 1), AccessKind::Exists);
    if (!exists || !*exists) break;
    --lowest;
  }
  return lowest;
}

}  // namespace

std::uint64_t Wal::retire_segments_below(std::uint64_t lsn) {
  State& s = *state_;
  const std::uint64_t open = sequence();
  std::uint64_t deleted = 0;
  std::uint64_t lowest = s.lowest_sequence.load();
  if (lowest == 0) lowest = lowest_present(*s.vfs, s.database_path, open);
  bool unbroken = true;
  for (std::uint64_t seq = std::max<std::uint64_t>(lowest, 1); seq < open; ++seq) {
    const DbPath path = s.path_of(seq);
    bool gone = false;
    auto file = s.vfs->open(path, OpenOptions{.kind = FileKind::Wal, .read_only = true});
    if (!file) {
      gone = true;
    } else {
      auto header = read_header(**file);
      const bool below = header && wholly_below(*s.vfs, **file, *header, s.path_of(seq + 1), lsn);
      file->reset();
      if (below && s.vfs->delete_file(path, false)) {
        ++deleted;
        gone = true;
      }
    }
    if (unbroken && gone) {
      lowest = std::max(lowest, seq + 1);
    } else {
      unbroken = false;
    }
  }
  std::uint64_t current = s.lowest_sequence.load();
  while (lowest > current && !s.lowest_sequence.compare_exchange_weak(current, lowest)) {
  }
  return deleted;
}

Result<std::uint64_t> Wal::sequence_containing(std::uint64_t lsn) {
  State& s = *state_;
  std::uint64_t n, first;
  {
    std::lock_guard seg(s.segment_mutex);
    n = s.segment.sequence;
    first = s.segment.first_lsn;
  }
  if (lsn >= first) return n;
  for (std::uint64_t seq = n - 1; seq >= 1; --seq) {
    auto at = first_lsn_on_disk(*s.vfs, s.path_of(seq));
    if (!at)
      return fail(misuse("no present segment holds lsn " + std::to_string(lsn) + ": segment " + std::to_string(seq) +
                         " could not be read, and the gap it leaves cannot be skipped over"));
    if (*at <= lsn) return seq;
    if (seq == 1)
      return fail(misuse("no present segment holds lsn " + std::to_string(lsn) + ": segment 1 starts at " +
                         std::to_string(*at) + ", still above it"));
  }
  return fail(misuse("no present segment holds lsn " + std::to_string(lsn) + ": segment 1 starts at " +
                     std::to_string(first) + ", still above it"));
}

std::uint64_t Wal::sequence() const {
  std::lock_guard seg(state_->segment_mutex);
  return state_->segment.sequence;
}

DbPath Wal::segment_path(std::uint64_t sequence) const { return state_->path_of(sequence); }

std::uint64_t Wal::open_segment_bytes() const { return minus(next_lsn(), state_->segment_start.load()); }

std::uint64_t Wal::segment_limit() const { return state_->segment_limit; }

Result<std::pair<std::uint64_t, std::uint64_t>> Wal::tail_of_open_segment() {
  std::lock_guard seg(state_->segment_mutex);
  const OpenSegment& open = state_->segment;
  auto size = open.file->file_size();
  if (!size) return fail(size.error().into_db_error());
  const std::uint64_t held = minus(*size, segment::kHeaderSize);
  const std::uint64_t end = open.first_lsn + held;
  // A full segment grows no more: another process's commit may lie wholly in
  // the next one, which only its file's presence tells. Asked only of a full
  // segment (the writers of one file share its segment limit), so the common
  // statement pays nothing for it.
  if (held >= state_->segment_limit) {
    auto next = state_->vfs->access(state_->path_of(open.sequence + 1), AccessKind::Exists);
    if (!next) return fail(next.error().into_db_error());
    if (*next) return std::make_pair(open.sequence + 1, end);
  }
  return std::make_pair(open.sequence, end);
}

Result<std::uint64_t> Wal::note_checkpoint(std::uint64_t redo_lsn, std::uint64_t other) {
  QV_TRY(std::uint64_t lsn, append(0, Record{Checkpoint{redo_lsn, other}}));
  QV_TRY_VOID(sync());
  std::lock_guard lock(state_->mutex);
  state_->since_checkpoint = 0;
  state_->fold_mark = 0;
  return lsn;
}

bool Wal::checkpoint_due(std::uint64_t count) const {
  return since_checkpoint() >= writer::kCheckpointBytes || count >= writer::kCheckpointCount;
}

std::uint64_t Wal::since_checkpoint() const {
  std::lock_guard lock(state_->mutex);
  return state_->since_checkpoint;
}

void Wal::note_folded() {
  std::lock_guard lock(state_->mutex);
  state_->fold_mark = state_->since_checkpoint;
}

std::uint64_t Wal::since_fold() const {
  std::lock_guard lock(state_->mutex);
  return minus(state_->since_checkpoint, state_->fold_mark);
}

std::uint64_t Wal::next_lsn() const {
  std::lock_guard lock(state_->mutex);
  return state_->next_lsn;
}

std::uint64_t Wal::written_end() const {
  std::lock_guard lock(state_->mutex);
  return state_->written_end;
}

std::uint64_t Wal::durable_end() const {
  std::lock_guard lock(state_->mutex);
  return state_->durable_end;
}

// Only what is synced may be relied on by the data file, under every policy:
// a page written ahead of an unsynced log could outlive the log after a power
// loss and leave a stamp past the log's end.
std::uint64_t Wal::write_ahead_point() const { return durable_end(); }

Synchronous Wal::synchronous() const { return state_->synchronous.load(); }

void Wal::set_synchronous(Synchronous policy) { state_->synchronous = policy; }

bool Wal::is_poisoned() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure.has_value();
}

WalStats Wal::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

std::string Wal::debug() const {
  const WalStats st = stats();
  return "Wal { durable_end: " + std::to_string(durable_end()) + ", next_lsn: " + std::to_string(next_lsn()) +
         ", synchronous: \"" + std::string(synchronous::name(synchronous())) +
         "\", stats: WalStats { records: " + std::to_string(st.records) + ", writes: " + std::to_string(st.writes) +
         ", syncs: " + std::to_string(st.syncs) + ", followers: " + std::to_string(st.followers) +
         ", segments: " + std::to_string(st.segments) + ", bytes: " + std::to_string(st.bytes) + " } }";
}

namespace writer {

Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> tail_on_disk(Vfs& vfs, const DbPath& database,
                                                                          const Identity& identity,
                                                                          std::uint64_t first_sequence) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
  for (std::uint64_t seq = std::max<std::uint64_t>(first_sequence, 1);; ++seq) {
    const DbPath path = segment_path(database, std::nullopt, seq);
    auto exists = vfs.access(path, AccessKind::Exists);
    if (!exists) return fail(exists.error().into_db_error());
    if (!*exists) return last;
    auto file = vfs.open(path, OpenOptions{.kind = FileKind::Wal, .create = true});
    if (!file) return fail(file.error().into_db_error());
    auto size = (*file)->file_size();
    if (!size) return fail(size.error().into_db_error());
    if (*size < segment::kHeaderSize) return last;
    auto header = read_header(**file);
    if (!header || !header->belongs_to(identity, seq)) return last;
    last = std::make_pair(header->sequence, header->first_lsn + (*size - segment::kHeaderSize));
  }
}

}  // namespace writer
}  // namespace qv::wal
