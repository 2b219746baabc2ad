/*
 * Encodes and checks the fixed 64-byte header of a WAL segment, maps sequence numbers to file
 * names and back, and marks encrypted segments whose successor was begun. Header checking has two
 * stages: decoding proves the bytes are intact on their own, and belongs_to then ties the decoded
 * header to one database and one place in the chain. Paths are built from the database's own file
 * name, so its segments can be recognised by that prefix.
 */
#include "wal/segment.h"

#include <algorithm>
#include <cstdio>

#include "base/checksum.h"
#include "vfs/crypt/file.h"

namespace qv::wal {

namespace {

DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }

// Covers bytes 16 to 47: sequence, first lsn and identity. The stored checksum at 12 lies outside
// its own range, and magic and version are compared directly instead. Callers must have checked
// the length first.
std::uint32_t header_checksum(ByteSpan header) { return checksum::crc32(header.subspan(16, 32)); }

}  // namespace

Result<void> SegmentHeader::encode(MutByteSpan out) const {
  if (out.size() < segment::kHeaderSize) {
    return fail(DbError::detailed(code::kMisuse, "a segment header needs 64 bytes"));
  }
  // Zeroing first gives the bytes no field fills, 48 to 63 among them, a fixed value whatever the
  // buffer held.
  std::fill(out.begin(), out.begin() + segment::kHeaderSize, std::uint8_t{0});
  std::copy(segment::kMagic.begin(), segment::kMagic.end(), out.begin());
  bytes::store_le(out.data() + 8, 4, segment::kVersion);
  bytes::store_le(out.data() + 16, 8, sequence);
  bytes::store_le(out.data() + 24, 8, first_lsn);
  std::copy(identity.begin(), identity.end(), out.begin() + 32);
  // Must come after the stores at 16, 24 and 32, since it reads them back from the buffer.
  bytes::store_le(out.data() + 12, 4, header_checksum(out));
  return {};
}

Result<SegmentHeader> SegmentHeader::decode(ByteSpan bytes) {
  if (bytes.size() < segment::kHeaderSize) return fail(corrupt("a WAL segment is shorter than its own header"));
  if (!std::equal(segment::kMagic.begin(), segment::kMagic.end(), bytes.begin())) {
    return fail(corrupt("a WAL segment does not begin with the WAL magic"));
  }
  const std::uint64_t version = bytes::load_le(bytes.data() + 8, 4);
  // Tested before the checksum, so a segment of another format is reported by its version and not
  // as damage.
  if (version != segment::kVersion) {
    return fail(corrupt("a WAL segment is format " + std::to_string(version) + " and this build reads " +
                        std::to_string(segment::kVersion)));
  }
  if (bytes::load_le(bytes.data() + 12, 4) != header_checksum(bytes)) {
    return fail(corrupt("a WAL segment header's checksum does not match its bytes"));
  }
  SegmentHeader header;
  header.sequence = bytes::load_le(bytes.data() + 16, 8);
  header.first_lsn = bytes::load_le(bytes.data() + 24, 8);
  std::copy_n(bytes.begin() + 32, 16, header.identity.begin());
  return header;
}

Result<void> SegmentHeader::belongs_to(const std::array<std::uint8_t, 16>& wanted_identity,
                                       std::uint64_t wanted_sequence) const {
  if (wanted_identity != identity) {
    return fail(corrupt("WAL segment " + std::to_string(sequence) + " belongs to another database"));
  }
  if (wanted_sequence != sequence) {
    return fail(corrupt("the WAL chain wants segment " + std::to_string(wanted_sequence) + " and this file is segment " +
                        std::to_string(sequence)));
  }
  return {};
}

namespace segment {

// Every decode failure becomes none, so a caller that needs the reason must decode the header
// itself.
std::optional<std::uint64_t> first_lsn_of(ByteSpan bytes) {
  auto header = SegmentHeader::decode(bytes);
  if (!header) return std::nullopt;
  return header->first_lsn;
}

std::string segment_name(std::string_view database_file_name, std::uint64_t sequence) {
  char digits[32];
  // Padding to ten digits makes names sort in sequence order up to 9999999999; sequence 7 gives
  // 0000000007. Larger numbers widen, and 20 digits still fit the buffer.
  std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(sequence));
  std::string name(database_file_name);
  name += kNameInfix;
  name += digits;
  return name;
}

std::optional<std::uint64_t> sequence_of_segment_name(std::string_view database_file_name,
                                                      std::string_view candidate) {
  if (!candidate.starts_with(database_file_name)) return std::nullopt;
  candidate.remove_prefix(database_file_name.size());
  if (!candidate.starts_with(kNameInfix)) return std::nullopt;
  candidate.remove_prefix(kNameInfix.size());
  if (candidate.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : candidate) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would overflow before multiplying: after 1844674407370955161 a 5 is
    // accepted, giving UINT64_MAX, and a 6 is not.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string file_name_of(const DbPath& database) {
  std::string_view text = database.bytes();
  // Trailing separators and "." components do not name a file.
  for (;;) {
    // Loops because one removal can expose the other form: "data/db/./" becomes "data/db/.", then
    // "data/db". The size test keeps a lone "/".
    if (text.size() > 1 && text.ends_with('/')) {
      text.remove_suffix(1);
    } else if (text.ends_with("/.")) {
      text.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // With no usable last component, as for "/" or "..", the whole original path stands in for the
  // name.
  if (last.empty() || last == "." || last == "..") return utf8::lossy(database.bytes());
  return utf8::lossy(last);
}

Result<void> record_successor(Vfs& vfs, const DbPath& database, VfsFile& file) {
  auto* sealed = dynamic_cast<CryptFile*>(&file);
  if (sealed == nullptr) return {};
  if (const std::optional<DbPath> directory = database.containing_directory()) {
    // The directory is synced before the mark is written, because recovery refuses a log whose
    // marked successor is missing: the mark must not outlive a lost directory entry. A directory
    // that can't be opened is tolerated; other failures stop before the mark.
    auto synced = vfs.sync_directory(*directory);
    if (!synced && synced.error().code != code::kCantOpen) return fail(synced.error().into_db_error());
  }
  if (auto r = sealed->record_successor(); !r) return fail(r.error().into_db_error());
  return {};
}

// False also covers a file that is not encrypted, which has nowhere to keep the mark.
bool records_successor(VfsFile& file) {
  auto* sealed = dynamic_cast<CryptFile*>(&file);
  return sealed != nullptr && sealed->successor_recorded();
}

}  // namespace segment

namespace writer {

DbPath segment_path(const DbPath& database, const std::optional<DbPath>& directory, std::uint64_t sequence) {
  const std::string name = segment::segment_name(segment::file_name_of(database), sequence);
  if (directory) return directory->join(name);
  auto parent = database.parent();
  // A database path without a parent gives a bare relative name, so the segment still lands beside
  // the database.
  if (!parent || parent->empty()) return DbPath::from(name);
  return parent->join(name);
}

}  // namespace writer
}  // namespace qv::wal
