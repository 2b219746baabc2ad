#pragma once
// The rollback-journal file of SQLite's published format: a header block
// filling the first sector (magic, record count, checksum seed, the page count
// the transaction began with, sector size, page size), then records of a page
// number, the page's image and a checksum. A writer whose cache spilled
// starts further segments, each header at the next sector boundary with its
// own count and seed; a count of 0xFFFFFFFF (synchronous off) means records to
// the end of the file.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "vfs/contract.h"

namespace qv::sqlite {

inline constexpr std::array<std::uint8_t, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
inline constexpr std::size_t kJournalHeaderBytes = 28;
inline constexpr std::uint32_t kRecordsToTheEnd = 0xFFFFFFFF;

struct JournalHeader {
  std::uint32_t start_page_count = 0;
  std::uint32_t page_size = 0;
  std::uint32_t sector_size = 0;
  std::uint32_t seed = 0;
  std::uint32_t nrec = 0;
  friend bool operator==(const JournalHeader&, const JournalHeader&) = default;
};

// The header at the start of the bytes when the magic is there and the sizes
// are powers of two from 512 to 65536; none otherwise. A starting page count
// of 0 is a database that was empty when its first transaction began.
std::optional<JournalHeader> decode_journal(ByteSpan bytes);
ByteVec encode_journal_header(const JournalHeader& header, bool with_magic);
std::uint32_t journal_record_checksum(std::uint32_t seed, ByteSpan image);
// Writes the journalled images back into the database file, segment by
// segment; the number of images written.
Result<std::uint64_t> apply_playback(ByteSpan journal, const JournalHeader& header, VfsFile& database);

Result<ByteVec> read_whole_file(Vfs& vfs, const DbPath& path, FileKind kind);

}  // namespace qv::sqlite
