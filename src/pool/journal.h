#pragma once
// The own rollback journal "TVBJRNL2": before-images of the data file's pages,
// kept beside the database (or in memory) until a checkpoint finishes, and
// replayed when a crash leaves one behind.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "vfs/contract.h"

namespace qv::pool {

enum class JournalMode : std::uint8_t { Wal = 0, Delete = 1, Truncate = 2, Persist = 3, Memory = 4, Off = 5 };

namespace journal_mode {
// "wal", "delete", "truncate", "persist", "memory", "off" or "none" (= off), any ASCII case.
std::optional<JournalMode> named(std::string_view text);
std::string_view name(JournalMode mode);
bool keeps_images(JournalMode mode);
bool on_file(JournalMode mode);
}  // namespace journal_mode

namespace journal_format {
inline constexpr std::string_view kMagic = "TVBJRNL2";
inline constexpr std::uint64_t kHeaderSize = 40;
inline constexpr std::uint64_t kRecordHead = 16;
inline constexpr std::uint64_t kLargestPageSize = 1048576;
}  // namespace journal_format

class Journal {
 public:
  // Journal::new: nothing is touched on disk.
  Journal(VfsRef vfs, const DbPath& database, JournalMode mode, std::uint64_t page_size);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  Result<void> save(std::uint64_t page, ByteSpan image);
  Result<void> seal();
  bool holds(std::uint64_t page) const;
  bool wants(std::uint64_t page) const;
  Result<void> finish();

  JournalMode mode() const { return mode_; }
  const DbPath& path() const { return path_; }
  bool unsynced() const { return unsynced_; }
  bool is_open() const { return file_ != nullptr; }
  const std::set<std::uint64_t>& saved() const { return saved_; }
  const std::vector<std::pair<std::uint64_t, ByteVec>>& memory_records() const { return memory_records_; }
  std::uint64_t salt() const { return salt_; }

 private:
  Result<void> write_header(std::uint64_t records);
  std::uint64_t choose_salt();

  DbPath path_;
  std::vector<std::pair<std::uint64_t, ByteVec>> memory_records_;
  VfsRef vfs_;
  std::unique_ptr<VfsFile> file_;
  std::uint64_t page_size_;
  std::set<std::uint64_t> saved_;
  std::uint64_t salt_ = 0;
  JournalMode mode_;
  bool unsynced_ = false;
};

namespace journal {
// The record CRC-32: salt and page number (little-endian), then the image.
std::uint32_t record_crc(std::uint64_t salt, std::uint64_t page, ByteSpan image);
// The 40-byte header for a record count and salt.
std::array<std::uint8_t, journal_format::kHeaderSize> header(std::uint64_t page_size, std::uint64_t records,
                                                             std::uint64_t salt);
// The journal is there and starts with its magic, or is there and will not
// open or read.
bool a_hot_journal_is_beside(Vfs& vfs, const DbPath& database);
// Whether the journal beside the database holds before-images that an open
// for writing would write back: a whole header that names records, while no
// connection holds the database for writing (the journal of a writer at work
// is not hot). A journal that is there and will not open or read counts.
bool a_journal_needs_replay(Vfs& vfs, const DbPath& database);
// Writes a hot journal's before-images back and removes it; whether any record
// was written. Not replayed (journal kept) while another connection holds the
// database; an error (journal kept) when the database or journal will not open
// or read. Only a journal whose own header is invalid is removed unreplayed.
Result<bool> replay_hot_journal(Vfs& vfs, const DbPath& database);
}  // namespace journal

}  // namespace qv::pool
