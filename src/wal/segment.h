#pragma once
// Segment files of the write-ahead log: a 64-byte header ("TVBWAL01", the
// sequence in the chain, the lsn of the first record byte, the database
// identity) followed by records, named "<database file>-wal.<sequence>".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "vfs/contract.h"
#include "vfs/path.h"

namespace qv::wal {

struct SegmentHeader {
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t sequence = 0;
  std::uint64_t first_lsn = 0;

  Result<void> encode(MutByteSpan out) const;
  static Result<SegmentHeader> decode(ByteSpan bytes);
  // The file belongs to the chain of this database at this place.
  Result<void> belongs_to(const std::array<std::uint8_t, 16>& identity, std::uint64_t sequence) const;

  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

namespace segment {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::string_view kMagic = "TVBWAL01";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::string_view kNameInfix = "-wal.";

std::optional<std::uint64_t> first_lsn_of(ByteSpan bytes);
// "<database file name>-wal." and the sequence with at least ten digits.
std::string segment_name(std::string_view database_file_name, std::uint64_t sequence);
// The sequence a candidate file name gives, when it is a segment name of this database.
std::optional<std::uint64_t> sequence_of_segment_name(std::string_view database_file_name,
                                                      std::string_view candidate);
// The last component of a database path as text (invalid UTF-8 replaced), or
// the whole path text when it has none.
std::string file_name_of(const DbPath& database);

// An encrypted segment records in its sealed header that the next segment
// was begun: the successor's file is synced already, its directory entry is
// synced here first, then the claim is written and synced. A plain segment
// records nothing (nothing would keep the claim from being forged).
Result<void> record_successor(Vfs& vfs, const DbPath& database, VfsFile& file);
// Whether the segment's header records that the next segment was begun.
bool records_successor(VfsFile& file);

}  // namespace segment

namespace writer {

// The segment's path: in `directory` when given, else beside the database file.
DbPath segment_path(const DbPath& database, const std::optional<DbPath>& directory, std::uint64_t sequence);

}  // namespace writer
}  // namespace qv::wal
