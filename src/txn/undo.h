#pragma once
// The undo buffer of a writing transaction: the key and earlier bytes of every
// row it changed, in order, with named savepoints marking positions; and the
// sinks that put undone changes back into their trees. The rows one change
// took out of a leaf together are one entry of several rows.
//
// The entries are packed one after another into chunks of bytes. Past the
// resident limit the oldest whole chunks go to a spill file and come back
// one at a time when a rollback or a publication reaches them, so a large
// transaction holds only its newest changes in memory. Nothing is kept per
// entry beyond its bytes: a chunk counts its entries, and their places are
// found by reading the chunk front to back.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "pool/pool.h"

namespace qv::txn {

struct UndoChange {
  ByteVec key;
  std::optional<ByteVec> before;  // absent when the change created the row
  std::uint64_t tree = 0;
  friend bool operator==(const UndoChange&, const UndoChange&) = default;
};

// One row of an entry of several: its key and its earlier bytes.
struct UndoRow {
  ByteSpan key;
  std::optional<ByteSpan> before;
};

struct Publication {
  ByteVec key;
  std::uint64_t tree = 0;
  std::optional<ByteVec> before;
};

// Puts an undone change back. A sink that restores into trees writes each
// restore through the rolling-back transaction's log: recovery redoes a
// rolled-back transaction's records, restores included, so that the pages
// its splits and merges left come back as later records expect them.
class UndoSink {
 public:
  virtual ~UndoSink() = default;
  virtual Result<void> restore(const UndoChange& change) = 0;
};

class UndoBuffer {
 public:
  // Bytes of one chunk; an entry larger than that has a chunk of its own.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  UndoBuffer() = default;
  UndoBuffer(UndoBuffer&&) noexcept = default;
  UndoBuffer& operator=(UndoBuffer&&) noexcept = default;

  // Chunks beyond `resident_limit` bytes in memory go, oldest first, to a
  // file `opener` opens at the first spill (it must outlive the buffer). A
  // file that cannot be opened or written keeps the entries in memory.
  void spill_beyond(std::uint64_t resident_limit, const pool::SpillOpener* opener);
  void record(std::uint64_t tree, ByteSpan key, std::optional<ByteSpan> before);
  // The changes of several rows of one tree as one entry: a rollback hands
  // them to the sink newest first, a publication oldest first, as if each
  // had been recorded on its own.
  void record_rows(std::uint64_t tree, std::span<const UndoRow> rows);
  void savepoint(std::string_view name);
  std::vector<std::string> savepoints() const;
  // Hands the entries recorded after the newest savepoint of that name to the
  // sink, newest first, dropping each once it is restored; newer savepoints
  // are dropped, the found one stays. A failure stops there: the change that
  // failed and the older ones stay. Answers how many changes were restored.
  Result<std::uint64_t> rollback_to(std::string_view name, UndoSink& sink);
  // Every entry, newest first, as rollback_to does; the savepoints are dropped.
  Result<std::uint64_t> rollback_all(UndoSink& sink);
  // Drops the newest savepoint of that name and every newer one.
  Result<void> release(std::string_view name);
  // Reads every spilled chunk back into memory.
  Result<void> bring_back();
  // Every entry, oldest first, to `take`, then drops them and the savepoints.
  // The spilled chunks are read back first.
  template <class Take>
  Result<void> publish_each(Take&& take) {
    QV_TRY_VOID(bring_back());
    for (const Chunk& chunk : chunks_)
      for (std::uint64_t offset = 0; offset < chunk.length; offset = next_entry(chunk, offset)) {
        const std::uint64_t end = next_entry(chunk, offset);
        for (std::uint64_t at = first_change(chunk, offset); at < end;) take(publication_at(chunk, offset, at));
      }
    clear();
    return {};
  }
  // Drops every entry and savepoint.
  void clear();
  // Entries: an entry of several rows counts once.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Bytes of the chunks held in memory and of those only in the spill file.
  std::uint64_t resident_bytes() const { return resident_; }
  std::uint64_t spilled_bytes() const;

 private:
  struct Chunk {
    // Left unset when made: only the first `length` bytes are ever read or
    // written out, so a chunk costs no fill of its whole size.
    std::unique_ptr<std::uint8_t[]> bytes;  // none while only in the spill file
    std::uint64_t capacity = 0;             // bytes `bytes` holds
    std::uint64_t length = 0;              // bytes of entries in it
    std::uint64_t entries = 0;             // how many entries those bytes hold
    std::optional<std::uint64_t> on_file;  // where its copy starts in the spill file
    std::uint64_t file_length = 0;         // bytes of that copy
    bool resident = true;
  };

  std::optional<std::size_t> find(std::string_view name) const;
  Result<std::uint64_t> undo_down_to(std::size_t mark, UndoSink& sink);
  // The chunk's bytes, read back from the spill file when they are there only.
  Result<ByteSpan> chunk_bytes(std::size_t chunk);
  // Where the entry after the one at `offset` of a resident chunk starts.
  static std::uint64_t next_entry(const Chunk& chunk, std::uint64_t offset);
  // Where the first change of the entry at `offset` starts: the entry itself,
  // or the first of its rows.
  static std::uint64_t first_change(const Chunk& chunk, std::uint64_t offset);
  // The change at `at` of the entry at `offset`; `at` moves past it.
  Publication publication_at(const Chunk& chunk, std::uint64_t offset, std::uint64_t& at) const;
  // Room for an entry of `need` bytes at the end of the newest chunk, and
  // the entry counted once it is written there.
  std::uint8_t* room_for(std::size_t need);
  void added(std::size_t need);
  // Hands the rows of the newest entry, one of several starting at `offset`,
  // to the sink newest first, then drops it; a failure keeps the rows not
  // restored as the newest entry.
  Result<void> undo_rows(ByteSpan bytes, std::uint64_t offset, UndoSink& sink, std::uint64_t& restored);
  // Drops the newest entry, which starts at `offset` of the newest chunk.
  void drop_newest(std::uint64_t offset);
  void spill_while_over();
  bool spill_chunk(std::size_t chunk);
  void drop_bytes(Chunk& chunk);

  // A deque: growing it never holds the list twice, as a vector does while it moves.
  std::deque<Chunk> chunks_;
  std::size_t count_ = 0;  // entries in every chunk
  std::vector<std::pair<std::string, std::size_t>> savepoints_;
  std::uint64_t resident_ = 0;
  std::uint64_t resident_limit_ = UINT64_MAX;
  const pool::SpillOpener* opener_ = nullptr;
  std::unique_ptr<VfsFile> file_;
  bool file_failed_ = false;
  std::uint64_t file_end_ = 0;  // where the next spilled chunk goes
  std::size_t next_spill_ = 0;  // the oldest chunk that may still be in memory
};

// Refuses every change: a transaction without trees to restore into.
class RefuseUndo final : public UndoSink {
 public:
  Result<void> restore(const UndoChange& change) override;
};

// Keeps a copy of every change it is handed.
class RecordingUndo final : public UndoSink {
 public:
  Result<void> restore(const UndoChange& change) override {
    restored.push_back(change);
    return {};
  }
  std::vector<UndoChange> restored;
};

}  // namespace qv::txn
