#pragma once
// The root record of an own-format database file, kept twice: in pages 0 and
// 1, the two meta slots. A reader takes the newest slot that decodes cleanly.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::pool {

struct Meta {
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t page_count = 0;
  std::uint64_t catalog_root = 0;
  std::uint64_t free_map_head = 0;
  std::uint64_t redo_lsn = 0;
  std::uint64_t redo_offset = 0;
  std::uint64_t redo_segment = 0;
  std::uint64_t sequence = 0;
  std::uint64_t high_water_lsn = 0;
  std::uint32_t page_size = 0;
  std::uint32_t user_version = 0;
  std::uint32_t application_id = 0;
  std::uint32_t schema_version = 0;
  std::uint8_t auto_vacuum = 0;
  bool wal = false;
  // Written by a close that left no transaction open: the free map this
  // record names lists exactly the pages the file's structures use. Every
  // other write of the record clears it.
  bool closed_clean = false;

  // Zeroes the slot, writes the record and its checksum. MISUSE when the
  // slot cannot hold the fields; nothing is written then.
  Result<void> encode(MutByteSpan slot) const;
  // Refuses, in this order: a slot shorter than the fields, a foreign magic,
  // a checksum that does not hold, a format version this build does not read.
  static Result<Meta> decode(ByteSpan slot);
  // The slot with the higher sequence that decodes (slot 0 on a tie), else
  // the other; when neither decodes, the refusal of a whole slot of a newer
  // format if there is one, else slot 0's error.
  static Result<Meta> choose(ByteSpan slot0, ByteSpan slot1);

  friend bool operator==(const Meta&, const Meta&) = default;
};

namespace meta {

// "TVB2" and four zero bytes.
inline constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'V', 'B', '2', 0, 0, 0, 0};
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::size_t kMinSlotSize = 92;

// Offsets of the slot's fields.
inline constexpr std::size_t kVersionOffset = 8;
inline constexpr std::size_t kPageSizeOffset = 12;
inline constexpr std::size_t kPageCountOffset = 16;
inline constexpr std::size_t kCatalogRootOffset = 24;
inline constexpr std::size_t kFreeMapHeadOffset = 32;
inline constexpr std::size_t kRedoLsnOffset = 40;
inline constexpr std::size_t kRedoOffsetOffset = 48;
inline constexpr std::size_t kRedoSegmentOffset = 56;
inline constexpr std::size_t kSequenceOffset = 64;
inline constexpr std::size_t kIdentityOffset = 72;
inline constexpr std::size_t kChecksumOffset = 88;
inline constexpr std::size_t kUserVersionOffset = 92;
inline constexpr std::size_t kApplicationIdOffset = 96;
inline constexpr std::size_t kSchemaVersionOffset = 100;
inline constexpr std::size_t kWalOffset = 104;
inline constexpr std::size_t kHighWaterOffset = 108;
inline constexpr std::size_t kAutoVacuumOffset = 116;
inline constexpr std::size_t kClosedCleanOffset = 120;

// True for the format versions this build reads (1 and 2).
bool reads_format(std::uint32_t version);
// CRC-32 of the slot without its checksum field (bytes 0..87, then 92..end).
std::uint32_t slot_checksum(ByteSpan slot);
// Whether the slot begins with the magic and its checksum holds, whatever
// format version it names.
bool is_whole(ByteSpan slot);

}  // namespace meta
}  // namespace qv::pool
