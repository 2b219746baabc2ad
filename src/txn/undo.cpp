#include "txn/undo.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::txn {
namespace {

// An entry: its tree, its key's length, its earlier row's length plus one
// (zero: none), then the key's bytes and the row's. The bytes never leave
// this process (the spill file is deleted on close): numbers are stored as
// the machine holds them.
constexpr std::size_t kHeader = 3 * sizeof(std::uint64_t);

std::uint64_t read_word(const std::uint8_t* at) {
  std::uint64_t v = 0;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void write_word(std::uint8_t* at, std::uint64_t v) { std::memcpy(at, &v, sizeof v); }

struct EntryView {
  std::uint64_t tree = 0;
  ByteSpan key;
  std::optional<ByteSpan> before;
};

EntryView entry_at(ByteSpan chunk, std::uint64_t offset) {
  const std::uint8_t* at = chunk.data() + offset;
  EntryView out;
  out.tree = read_word(at);
  const std::uint64_t key = read_word(at + 8);
  const std::uint64_t before = read_word(at + 16);
  out.key = chunk.subspan(offset + kHeader, key);
  if (before != 0) out.before = chunk.subspan(offset + kHeader + key, before - 1);
  return out;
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

void UndoBuffer::record(std::uint64_t tree, ByteSpan key, std::optional<ByteSpan> before) {
  const std::size_t need = kHeader + key.size() + (before ? before->size() : 0);
  Chunk* last = chunks_.empty() ? nullptr : &chunks_.back();
  if (!last || !last->resident || last->length + need > last->bytes.size()) {
    Chunk fresh;
    fresh.bytes.resize(std::max(kChunkBytes, need));
    resident_ += fresh.bytes.size();
    chunks_.push_back(std::move(fresh));
    last = &chunks_.back();
  } else if (last->on_file) {
    // Its copy in the spill file would no longer be whole: it is the newest
    // chunk written there, so the file ends where it started.
    file_end_ = *last->on_file;
    last->on_file.reset();
  }
  std::uint8_t* at = last->bytes.data() + last->length;
  write_word(at, tree);
  write_word(at + 8, key.size());
  write_word(at + 16, before ? before->size() + 1 : 0);
  if (!key.empty()) std::memcpy(at + kHeader, key.data(), key.size());
  if (before && !before->empty()) std::memcpy(at + kHeader + key.size(), before->data(), before->size());
  last->length += need;
  ++last->entries;
  ++count_;
  if (resident_ > resident_limit_) spill_while_over();
}

void UndoBuffer::drop_bytes(Chunk& chunk) {
  resident_ -= chunk.bytes.size();
  ByteVec().swap(chunk.bytes);
  chunk.resident = false;
}

bool UndoBuffer::spill_chunk(std::size_t index) {
  Chunk& chunk = chunks_[index];
  if (!chunk.on_file) {
    if (file_failed_ || !opener_ || !*opener_) return false;
    if (!file_) {
      Result<std::unique_ptr<VfsFile>> opened = (*opener_)();
      if (!opened || !*opened) {
        file_failed_ = true;
        return false;
      }
      file_ = std::move(*opened);
    }
    if (!file_->write_all_at(file_end_, ByteSpan(chunk.bytes.data(), chunk.length))) {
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
    if (auto read = file_->read_exact_into(*chunk.on_file, bytes, chunk.file_length); !read)
      return fail(read.error().into_db_error());
    chunk.bytes = std::move(bytes);
    chunk.resident = true;
    resident_ += chunk.bytes.size();
    next_spill_ = std::min(next_spill_, index);
  }
  return ByteSpan(chunk.bytes.data(), chunk.length);
}

std::uint64_t UndoBuffer::next_entry(const Chunk& chunk, std::uint64_t offset) {
  const std::uint8_t* at = chunk.bytes.data() + offset;
  const std::uint64_t before = read_word(at + 16);
  return offset + kHeader + read_word(at + 8) + (before == 0 ? 0 : before - 1);
}

void UndoBuffer::drop_newest(std::uint64_t offset) {
  Chunk& chunk = chunks_.back();
  chunk.length = offset;
  --chunk.entries;
  --count_;
  if (chunk.entries != 0) return;
  if (chunk.on_file) file_end_ = std::min(file_end_, *chunk.on_file);
  if (chunk.resident) resident_ -= chunk.bytes.size();
  chunks_.pop_back();
  next_spill_ = std::min(next_spill_, chunks_.size());
}

Result<std::uint64_t> UndoBuffer::undo_down_to(std::size_t mark, UndoSink& sink) {
  std::uint64_t restored = 0;
  std::vector<std::uint64_t> offsets;  // of the newest chunk's entries, oldest first
  while (count_ > mark) {
    QV_TRY(ByteSpan bytes, chunk_bytes(chunks_.size() - 1));
    const Chunk& chunk = chunks_.back();
    offsets.clear();
    for (std::uint64_t offset = 0; offset < chunk.length; offset = next_entry(chunk, offset)) offsets.push_back(offset);
    while (!offsets.empty() && count_ > mark) {
      const EntryView entry = entry_at(bytes, offsets.back());
      UndoChange change{copy_of(entry.key), std::nullopt, entry.tree};
      if (entry.before) change.before = copy_of(*entry.before);
      QV_TRY_VOID(sink.restore(change));
      drop_newest(offsets.back());
      offsets.pop_back();
      ++restored;
    }
  }
  return restored;
}

Publication UndoBuffer::publication_at(const Chunk& chunk, std::uint64_t offset) const {
  const EntryView entry = entry_at(ByteSpan(chunk.bytes.data(), chunk.length), offset);
  Publication out{copy_of(entry.key), entry.tree, std::nullopt};
  if (entry.before) out.before = copy_of(*entry.before);
  return out;
}

Result<void> UndoBuffer::bring_back() {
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

void UndoBuffer::clear() {
  chunks_.clear();
  count_ = 0;
  savepoints_.clear();
  resident_ = 0;
  file_end_ = 0;
  next_spill_ = 0;
}

void UndoBuffer::savepoint(std::string_view name) { savepoints_.emplace_back(std::string(name), count_); }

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
  auto found = find(name);
  if (!found) return fail(no_such_savepoint(name));
  savepoints_.resize(*found);
  return {};
}

Result<void> RefuseUndo::restore(const UndoChange& change) {
  return fail(DbError::detailed(code::kMisuse, "rolling back a change to tree " + std::to_string(change.tree) +
                                                   " needs a tree to restore into"));
}

}  // namespace qv::txn
