/*
 * Packs the earlier contents of changed rows into byte chunks and plays them backwards on a
 * rollback. record and record_rows write into the space room_for gives and then call added, which
 * counts the entry and may spill older chunks. A rollback turns its savepoint into an entry count,
 * and undo_down_to feeds the sink from the newest chunk until that count is reached, reading
 * spilled chunks back on the way. count_, resident_, file_end_ and next_spill_ all describe the
 * same list of chunks, so code that adds, drops or reloads a chunk must keep them in step.
 */
#include "txn/undo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace qv::txn {
namespace {

// An entry: its tree, its key's length, its earlier row's length plus one
// (zero: none), then the key's bytes and the row's. An entry of several rows
// has kRows in place of the key's length and the bytes of its rows in place
// of the row's length, then each row as an entry without the tree. The bytes
// never leave this process (the spill file is deleted on close): numbers are
// stored as the machine holds them.
constexpr std::size_t kHeader = 3 * sizeof(std::uint64_t);
constexpr std::size_t kRowHeader = 2 * sizeof(std::uint64_t);
constexpr std::uint64_t kRows = UINT64_MAX;

// Entries are packed without padding, so a word may start at any address; memcpy reads it without
// needing alignment.
std::uint64_t read_word(const std::uint8_t* at) {
  std::uint64_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void write_word(std::uint8_t* at, std::uint64_t v) { std::memcpy(at, &v, sizeof v); }

bool holds_rows(const std::uint8_t* entry) { return read_word(entry + 8) == kRows; }

// The key and earlier row of a change whose lengths start at `at`, and the
// place past it.
struct ChangeView {
  ByteSpan key;
  std::optional<ByteSpan> before;
  std::uint64_t end = 0;
};

ChangeView change_at(ByteSpan bytes, std::uint64_t at) {
  const std::uint64_t key = read_word(bytes.data() + at);
  const std::uint64_t before = read_word(bytes.data() + at + 8);
  ChangeView out;
  out.key = bytes.subspan(at + kRowHeader, key);
  // A stored 0 means no earlier row, 1 an earlier row of no bytes, and 11 one of ten bytes, so an
  // empty row and a missing one stay distinct.
  if (before != 0) out.before = bytes.subspan(at + kRowHeader + key, before - 1);
  out.end = at + kRowHeader + key + (before == 0 ? 0 : before - 1);
  return out;
}

std::size_t change_bytes(ByteSpan key, std::optional<ByteSpan> before) {
  return kRowHeader + key.size() + (before ? before->size() : 0);
}

std::uint8_t* write_change(std::uint8_t* at, ByteSpan key, std::optional<ByteSpan> before) {
  write_word(at, key.size());
  write_word(at + 8, before ? before->size() + 1 : 0);
  if (!key.empty()) std::memcpy(at + kRowHeader, key.data(), key.size());
  if (before && !before->empty()) std::memcpy(at + kRowHeader + key.size(), before->data(), before->size());
  return at + change_bytes(key, before);
}

ByteVec copy_of(ByteSpan bytes) { return ByteVec(bytes.begin(), bytes.end()); }

DbError no_such_savepoint(std::string_view name) {
  return DbError::detailed(code::kMisuse, "no such savepoint: " + std::string(name));
}

}  // namespace

void UndoBuffer::spill_beyond(std::uint64_t resident_limit, const pool::SpillOpener* opener) {
  resident_limit_ = resident_limit;
  opener_ = opener;
}

std::uint8_t* UndoBuffer::room_for(std::size_t need) {
  Chunk* last = chunks_.empty() ? nullptr : &chunks_.back();
  // An entry is never split across chunks. With 65,500 of 65,536 bytes used, an entry of 40 starts
  // a new chunk, and an entry larger than kChunkBytes gets a chunk of exactly its own size. A
  // chunk whose bytes are only in the spill file takes no entries.
  if (!last || !last->resident || last->length + need > last->capacity) {
    Chunk fresh;
    fresh.capacity = std::max(kChunkBytes, need);
    fresh.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(fresh.capacity);
    resident_ += fresh.capacity;
    chunks_.push_back(std::move(fresh));
    last = &chunks_.back();
  } else if (last->on_file) {
    // Its copy in the spill file would no longer be whole: it is the newest
    // chunk written there, so the file ends where it started.
    file_end_ = *last->on_file;
    last->on_file.reset();
  }
  return last->bytes.get() + last->length;
}

// room_for changes neither length nor counts, so the entry is not part of the buffer until this
// runs. It must follow the write, with the same `need` that room_for was given.
void UndoBuffer::added(std::size_t need) {
  Chunk& last = chunks_.back();
  last.length += need;
  ++last.entries;
  ++count_;
  if (resident_ > resident_limit_) spill_while_over();
}

void UndoBuffer::record(std::uint64_t tree, ByteSpan key, std::optional<ByteSpan> before) {
  // A 5-byte key with a 10-byte earlier row takes 8 + 16 + 5 + 10 = 39 bytes.
  const std::size_t need = sizeof(std::uint64_t) + change_bytes(key, before);
  std::uint8_t* at = room_for(need);
  write_word(at, tree);
  write_change(at + sizeof(std::uint64_t), key, before);
  added(need);
}

void UndoBuffer::record_rows(std::uint64_t tree, std::span<const UndoRow> rows) {
  if (rows.empty()) return;
  if (rows.size() == 1) return record(tree, rows[0].key, rows[0].before);
  std::size_t payload = 0;
  // The total is needed before anything is written, because all the rows must lie in one chunk. It
  // is stored too, so that next_entry can step over the entry without visiting its rows.
  for (const UndoRow& row : rows) payload += change_bytes(row.key, row.before);
  const std::size_t need = kHeader + payload;
  std::uint8_t* at = room_for(need);
  write_word(at, tree);
  write_word(at + 8, kRows);
  write_word(at + 16, payload);
  at += kHeader;
  for (const UndoRow& row : rows) at = write_change(at, row.key, row.before);
  added(need);
}

void UndoBuffer::drop_bytes(Chunk& chunk) {
  resident_ -= chunk.capacity;
  chunk.bytes.reset();
  chunk.capacity = 0;
  chunk.resident = false;
}

bool UndoBuffer::spill_chunk(std::size_t index) {
  Chunk& chunk = chunks_[index];
  // A chunk that was read back and not appended to since still has its copy in the file, so its
  // bytes can go without a second write.
  if (!chunk.on_file) {
    if (file_failed_ || !opener_ || !*opener_) return false;
    if (!file_) {
      Result<std::unique_ptr<VfsFile>> opened = (*opener_)();
      if (!opened || !*opened) {
        // The failure is remembered: later spills that would need a write give up at once, and
        // those chunks stay in memory.
        file_failed_ = true;
        return false;
      }
      file_ = std::move(*opened);
    }
    if (!file_->write_all_at(file_end_, ByteSpan(chunk.bytes.get(), chunk.length))) {
      file_failed_ = true;
      return false;
    }
    chunk.on_file = file_end_;
    chunk.file_length = chunk.length;
    file_end_ += chunk.length;
  }
  drop_bytes(chunk);
  return true;
}

void UndoBuffer::spill_while_over() {
  // The newest chunk stays: entries are still being added to it.
  while (resident_ > resident_limit_ && next_spill_ + 1 < chunks_.size()) {
    if (chunks_[next_spill_].resident && !spill_chunk(next_spill_)) return;
    ++next_spill_;
  }
}

Result<ByteSpan> UndoBuffer::chunk_bytes(std::size_t index) {
  Chunk& chunk = chunks_[index];
  if (!chunk.resident) {
    if (!file_ || !chunk.on_file) return fail(DbError::detailed(code::kMisuse, "an undo chunk is missing"));
    ByteVec bytes;
    // The copy can be longer than `length` when entries were dropped after it was written. The
    // whole copy is read, but only the first `length` bytes are handed out.
    if (auto read = file_->read_exact_into(*chunk.on_file, bytes, chunk.file_length); !read)
      return fail(read.error().into_db_error());
    chunk.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(chunk.bytes.get(), bytes.data(), bytes.size());
    chunk.capacity = bytes.size();
    chunk.resident = true;
    resident_ += chunk.capacity;
    // The chunk is in memory again, so the spill scan has to start no later than here, or it would
    // pass this chunk by.
    next_spill_ = std::min(next_spill_, index);
  }
  return ByteSpan(chunk.bytes.get(), chunk.length);
}

std::uint64_t UndoBuffer::next_entry(const Chunk& chunk, std::uint64_t offset) {
  const std::uint8_t* at = chunk.bytes.get() + offset;
  if (holds_rows(at)) return offset + kHeader + read_word(at + 16);
  return change_at(ByteSpan(chunk.bytes.get(), chunk.length), offset + sizeof(std::uint64_t)).end;
}

std::uint64_t UndoBuffer::first_change(const Chunk& chunk, std::uint64_t offset) {
  return holds_rows(chunk.bytes.get() + offset) ? offset + kHeader : offset + sizeof(std::uint64_t);
}

void UndoBuffer::drop_newest(std::uint64_t offset) {
  Chunk& chunk = chunks_.back();
  chunk.length = offset;
  --chunk.entries;
  --count_;
  if (chunk.entries != 0) return;
  // An emptied chunk gives up its place in the spill file, and the next chunk written there goes
  // over it.
  if (chunk.on_file) file_end_ = std::min(file_end_, *chunk.on_file);
  if (chunk.resident) resident_ -= chunk.capacity;
  chunks_.pop_back();
  next_spill_ = std::min(next_spill_, chunks_.size());
}

Result<void> UndoBuffer::undo_rows(ByteSpan bytes, std::uint64_t offset, UndoSink& sink, std::uint64_t& restored) {
  const std::uint64_t tree = read_word(bytes.data() + offset);
  const std::uint64_t end = offset + kHeader + read_word(bytes.data() + offset + 16);
  std::vector<std::uint64_t> rows;  // where each row starts, oldest first
  for (std::uint64_t at = offset + kHeader; at < end; at = change_at(bytes, at).end) rows.push_back(at);
  for (std::size_t r = rows.size(); r-- > 0;) {
    const ChangeView row = change_at(bytes, rows[r]);
    UndoChange change{copy_of(row.key), std::nullopt, tree};
    if (row.before) change.before = copy_of(*row.before);
    if (Result<void> put = sink.restore(change); !put) {
      if (r + 1 < rows.size()) {
        // The rows restored go; the one that failed and the older ones stay,
        // as the newest entry.
        const ByteVec left = copy_of(bytes.subspan(rows[0], rows[r + 1] - rows[0]));
        std::vector<UndoRow> kept;
        for (std::uint64_t at = 0; at < left.size();) {
          const ChangeView k = change_at(left, at);
          kept.push_back(UndoRow{k.key, k.before});
          at = k.end;
        }
        drop_newest(offset);
        // The rows left become one new entry in place of the dropped one, so count_ returns to its
        // earlier value and the savepoint marks still hold. A single row left is stored as a plain
        // entry.
        record_rows(tree, kept);
      }
      return fail(std::move(put).error());
    }
    ++restored;
  }
  drop_newest(offset);
  return {};
}

Result<std::uint64_t> UndoBuffer::undo_down_to(std::size_t mark, UndoSink& sink) {
  std::uint64_t restored = 0;
  std::vector<std::uint64_t> offsets;  // of the newest chunk's entries, oldest first
  while (count_ > mark) {
    QV_TRY(ByteSpan bytes, chunk_bytes(chunks_.size() - 1));
    const Chunk& chunk = chunks_.back();
    offsets.clear();
    // An entry's lengths stand at its front, so a chunk can only be walked forwards. The starts
    // are listed first and then used from the back.
    for (std::uint64_t offset = 0; offset < chunk.length; offset = next_entry(chunk, offset)) offsets.push_back(offset);
    while (!offsets.empty() && count_ > mark) {
      const std::uint64_t offset = offsets.back();
      if (holds_rows(bytes.data() + offset)) {
        QV_TRY_VOID(undo_rows(bytes, offset, sink, restored));
        offsets.pop_back();
        continue;
      }
      const ChangeView entry = change_at(bytes, offset + sizeof(std::uint64_t));
      UndoChange change{copy_of(entry.key), std::nullopt, read_word(bytes.data() + offset)};
      if (entry.before) change.before = copy_of(*entry.before);
      // The entry is dropped only after the sink has taken it. On a failure it is still the newest
      // one, and a later rollback meets it again.
      QV_TRY_VOID(sink.restore(change));
      drop_newest(offset);
      offsets.pop_back();
      ++restored;
    }
  }
  return restored;
}

Publication UndoBuffer::publication_at(const Chunk& chunk, std::uint64_t offset, std::uint64_t& at) const {
  const ByteSpan bytes(chunk.bytes.get(), chunk.length);
  const ChangeView change = change_at(bytes, at);
  Publication out{copy_of(change.key), read_word(bytes.data() + offset), std::nullopt};
  if (change.before) out.before = copy_of(*change.before);
  at = change.end;
  return out;
}

Result<void> UndoBuffer::bring_back() {
  // The resident limit is not applied here, so on success every chunk is in memory at once.
  for (std::size_t c = 0; c < chunks_.size(); ++c)
    if (Result<ByteSpan> bytes = chunk_bytes(c); !bytes) return fail(std::move(bytes.error()));
  return {};
}

std::uint64_t UndoBuffer::spilled_bytes() const {
  std::uint64_t total = 0;
  for (const Chunk& chunk : chunks_)
    if (!chunk.resident) total += chunk.file_length;
  return total;
}

// The spill file stays open and file_failed_ keeps its value. With file_end_ at zero, the next
// spill writes over the file from its start.
void UndoBuffer::clear() {
  chunks_.clear();
  count_ = 0;
  savepoints_.clear();
  resident_ = 0;
  file_end_ = 0;
  next_spill_ = 0;
}

void UndoBuffer::savepoint(std::string_view name) {
  // The mark counts entries, not bytes or rows: set after 7 entries, it makes a rollback undo the
  // eighth and later ones.
  savepoints_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(count_));
}

std::vector<std::string> UndoBuffer::savepoints() const {
  std::vector<std::string> names;
  for (const auto& [name, mark] : savepoints_) names.push_back(name);
  return names;
}

std::optional<std::size_t> UndoBuffer::find(std::string_view name) const {
  for (std::size_t i = savepoints_.size(); i-- > 0;)
    if (savepoints_[i].first == name) return i;
  return std::nullopt;
}

Result<std::uint64_t> UndoBuffer::rollback_to(std::string_view name, UndoSink& sink) {
  auto found = find(name);
  if (!found) return fail(no_such_savepoint(name));
  const std::size_t mark = std::min(savepoints_[*found].second, count_);
  savepoints_.resize(*found + 1);
  return undo_down_to(mark, sink);
}

Result<std::uint64_t> UndoBuffer::rollback_all(UndoSink& sink) {
  savepoints_.clear();
  return undo_down_to(0, sink);
}

Result<void> UndoBuffer::release(std::string_view name) {
  // A statement's mark is the newest when its statement ends.
  if (!savepoints_.empty() && savepoints_.back().first == name) {
    savepoints_.pop_back();
    return {};
  }
  auto found = find(name);
  if (!found) return fail(no_such_savepoint(name));
  // This size leaves out the found savepoint as well, where rollback_to keeps it by adding one.
  // The entries stay, so a rollback to an older savepoint still undoes them.
  savepoints_.resize(*found);
  return {};
}

Result<void> RefuseUndo::restore(const UndoChange& change) {
  return fail(DbError::detailed(code::kMisuse, "rolling back a change to tree " + std::to_string(change.tree) +
                                                   " needs a tree to restore into"));
}

}  // namespace qv::txn
