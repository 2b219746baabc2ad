#pragma once
// What the pager asks of its rollback journal, and of the code that finds and
// rolls back a journal left by a crashed writer, behind interfaces that the
// transaction layer implements.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "vfs/contract.h"

namespace qv::sqlite {

// How a file is synced: not at all, an ordinary sync, or a full flush.
enum class SyncKind : std::uint8_t { None = 0, Normal = 1, Full = 2 };

// Syncs the file as the kind says (None does nothing).
Result<void> sync_file(VfsFile& file, SyncKind kind);

struct JournalStats {
  std::uint64_t records = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t syncs = 0;
  std::uint64_t created = 0;
  std::uint64_t finalized = 0;
  std::uint64_t played_back = 0;

  void add(const JournalStats& other);
};

namespace storage {

class Journal {
 public:
  virtual ~Journal() = default;
  virtual std::string fmt() const = 0;
  virtual Result<void> begin(std::uint32_t page_size, std::uint32_t page_count) = 0;
  virtual Result<void> record(std::uint32_t page, ByteSpan image) = 0;
  // The journal becomes valid and durable; the database file may be written after it.
  virtual Result<void> prepare_commit() = 0;
  virtual SyncKind database_sync() const = 0;
  virtual Result<void> commit_point() = 0;
  // Writes the journalled images back; the page count the transaction began with.
  virtual Result<std::optional<std::uint32_t>> playback(VfsFile& database) = 0;
  virtual Result<void> discard() = 0;
  virtual bool holds_records() const = 0;
  virtual std::optional<DbPath> path() const = 0;
  // The super journal to name at the next prepare_commit; none clears it.
  virtual void set_super_journal(std::optional<std::string> name) = 0;
  virtual JournalStats stats() const = 0;
};

// A journal that a writer in another process left behind when it died.
class HotJournalCheck {
 public:
  virtual ~HotJournalCheck() = default;
  // The journal beside the database holds a valid header.
  virtual Result<bool> journal_is_hot() = 0;
  // Plays the journal back into the database file, which the caller holds exclusively.
  virtual Result<void> recover(VfsFile& database) = 0;
};

}  // namespace storage
}  // namespace qv::sqlite
