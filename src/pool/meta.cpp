/*
 * Turns the root record into the little-endian bytes of a meta slot and back, and picks between
 * the two slots of a file. Encoding fills in the fields first and the checksum last, because the
 * checksum covers all the other bytes of the slot, used or not. Decoding settles size, magic,
 * checksum and version before it copies a field out. The choice between slots peeks at the raw
 * sequence numbers just to decide which slot to try first, and leaves the verdict on each to the
 * decoder.
 */
#include "pool/meta.h"

#include <algorithm>
#include <string>

#include "base/checksum.h"
#include "pool/page.h"

namespace qv::pool {

namespace meta {

bool reads_format(std::uint32_t version) { return version == 1 || version == 2; }

// Runs one CRC over the two pieces around the checksum field, so the field's own content has no
// effect on the result. In a slot of exactly 92 bytes the second piece is empty. Callers check the
// size first, since a shorter slot would make the pieces run past its end.
std::uint32_t slot_checksum(ByteSpan slot) {
  return checksum::crc32_continue(checksum::crc32(slot.subspan(0, kChecksumOffset)),
                                  slot.subspan(kChecksumOffset + 4));
}

// The size test has to stay first: the magic comparison, the load at offset 88 and slot_checksum
// all assume at least 92 bytes.
bool is_whole(ByteSpan slot) {
  return slot.size() >= kMinSlotSize && std::equal(kMagic.begin(), kMagic.end(), slot.begin()) &&
         bytes::load_le(slot.data() + kChecksumOffset, 4) == slot_checksum(slot);
}

}  // namespace meta

namespace {

using namespace meta;

void put(MutByteSpan slot, std::size_t offset, std::size_t width, std::uint64_t value) {
  bytes::store_le(slot.data() + offset, width, value);
}

std::uint64_t get(ByteSpan slot, std::size_t offset, std::size_t width) {
  return bytes::load_le(slot.data() + offset, width);
}

// Version 0 is reported as corruption and any other version as misuse. choose depends on that
// difference to recognise a whole slot of a newer format.
DbError format_version_error(std::uint32_t version) {
  if (version == 0) {
    return page::corrupt(
        "format version 0 is not one of 1 to 2, and there is no earlier format: the header has been overwritten");
  }
  const std::string text = "this database is format version " + std::to_string(version) +
                           " and this build reads version 2; upgrade quorvandel to open it";
  DbError error = DbError::with_text(code::kMisuse, text);
  error.context_mut().detail = text;
  error.context_mut().feature = "a database of format version " + std::to_string(version);
  return error;
}

}  // namespace

Result<void> Meta::encode(MutByteSpan slot) const {
  if (slot.size() < kMinSlotSize) {
    return fail(page::misuse("a meta page needs at least 92 bytes, not " + std::to_string(slot.size())));
  }
  // The four pragma words after the checksum must fit whole; find the first that does not before writing.
  for (std::size_t offset : {kUserVersionOffset, kApplicationIdOffset, kSchemaVersionOffset, kWalOffset}) {
    // A slot can pass the 92-byte test and still fail here. With 100 bytes, the fields at 92 and
    // 96 fit, but the one at 100 would end at 104, so the error names offset 100.
    if (offset + 4 > slot.size()) {
      return fail(page::misuse("the meta page ends before offset " + std::to_string(offset)));
    }
  }
  // Clearing the whole slot gives the bytes past the last field a fixed value, which matters
  // because the checksum covers them too.
  std::fill(slot.begin(), slot.end(), std::uint8_t{0});
  std::copy(kMagic.begin(), kMagic.end(), slot.begin());
  // The record does not remember which version it was read from, so one decoded from a version 1
  // slot is written back as version 2.
  put(slot, kVersionOffset, 4, kFormatVersion);
  put(slot, kPageSizeOffset, 4, page_size);
  put(slot, kPageCountOffset, 8, page_count);
  put(slot, kCatalogRootOffset, 8, catalog_root);
  put(slot, kFreeMapHeadOffset, 8, free_map_head);
  put(slot, kRedoLsnOffset, 8, redo_lsn);
  put(slot, kRedoOffsetOffset, 8, redo_offset);
  put(slot, kRedoSegmentOffset, 8, redo_segment);
  put(slot, kSequenceOffset, 8, sequence);
  std::copy(identity.begin(), identity.end(), slot.begin() + kIdentityOffset);
  put(slot, kUserVersionOffset, 4, user_version);
  put(slot, kApplicationIdOffset, 4, application_id);
  put(slot, kSchemaVersionOffset, 4, schema_version);
  put(slot, kWalOffset, 4, wal ? 1 : 0);
  // The last three fields are each written if they fit whole. A slot of 118 bytes has room for
  // this one, which ends at 116, but not for the next, which ends at 120; decode then reads the
  // omitted ones as 0.
  if (slot.size() >= kHighWaterOffset + 8) put(slot, kHighWaterOffset, 8, high_water_lsn);
  if (slot.size() >= kAutoVacuumOffset + 4) put(slot, kAutoVacuumOffset, 4, auto_vacuum);
  if (slot.size() >= kClosedCleanOffset + 4) put(slot, kClosedCleanOffset, 4, closed_clean ? 1 : 0);
  // This must remain the last write, since a field stored afterwards would make the checksum
  // wrong.
  put(slot, kChecksumOffset, 4, slot_checksum(slot));
  return {};
}

Result<Meta> Meta::decode(ByteSpan slot) {
  if (slot.size() < kMinSlotSize) return fail(page::corrupt("the meta page is shorter than its own fields"));
  if (!std::equal(kMagic.begin(), kMagic.end(), slot.begin())) {
    return fail(page::corrupt("the file does not begin with the quorvandel magic"));
  }
  // No field is trusted before the checksum holds: a damaged version word
  // must not pass for a newer format.
  const auto stored = static_cast<std::uint32_t>(get(slot, kChecksumOffset, 4));
  const std::uint32_t computed = slot_checksum(slot);
  if (stored != computed) {
    return fail(page::corrupt("meta checksum " + page::hex32(stored) + " is not the computed " + page::hex32(computed)));
  }
  const auto version = static_cast<std::uint32_t>(get(slot, kVersionOffset, 4));
  if (!reads_format(version)) return fail(format_version_error(version));
  Meta m;
  m.page_size = static_cast<std::uint32_t>(get(slot, kPageSizeOffset, 4));
  m.page_count = get(slot, kPageCountOffset, 8);
  m.catalog_root = get(slot, kCatalogRootOffset, 8);
  m.free_map_head = get(slot, kFreeMapHeadOffset, 8);
  m.redo_lsn = get(slot, kRedoLsnOffset, 8);
  m.redo_offset = get(slot, kRedoOffsetOffset, 8);
  m.redo_segment = get(slot, kRedoSegmentOffset, 8);
  m.sequence = get(slot, kSequenceOffset, 8);
  std::copy_n(slot.begin() + kIdentityOffset, m.identity.size(), m.identity.begin());
  // Fields past the checksum count only when the slot holds them whole.
  auto optional = [&](std::size_t offset, std::size_t width) -> std::uint64_t {
    // A field that is cut off reads as 0, which matches the defaults of Meta.
    return slot.size() >= offset + width ? get(slot, offset, width) : 0;
  };
  m.user_version = static_cast<std::uint32_t>(optional(kUserVersionOffset, 4));
  m.application_id = static_cast<std::uint32_t>(optional(kApplicationIdOffset, 4));
  m.schema_version = static_cast<std::uint32_t>(optional(kSchemaVersionOffset, 4));
  m.wal = optional(kWalOffset, 4) != 0;
  m.high_water_lsn = optional(kHighWaterOffset, 8);
  const std::uint64_t auto_vacuum = optional(kAutoVacuumOffset, 4);
  // The field is four bytes wide on disk but one byte in memory. A value above 255 becomes 0
  // instead of being cut down, so 257 does not turn into 1.
  m.auto_vacuum = auto_vacuum > 0xFF ? 0 : static_cast<std::uint8_t>(auto_vacuum);
  // Just the exact value 1 counts as a clean close, while wal accepts any nonzero value. An
  // unexpected word here therefore reads as not closed cleanly.
  m.closed_clean = optional(kClosedCleanOffset, 4) == 1;
  return m;
}

Result<Meta> Meta::choose(ByteSpan slot0, ByteSpan slot1) {
  // The sequence is read before the slot has been checked, so it may be garbage. That can cost a
  // wasted decode but cannot get a damaged slot accepted. If slot 1 has sequence 8 and a bad
  // checksum and slot 0 has sequence 7, slot 1 is tried first and slot 0 is returned.
  auto sequence_of = [](ByteSpan slot) -> std::uint64_t {
    return slot.size() >= kSequenceOffset + 8 ? get(slot, kSequenceOffset, 8) : 0;
  };
  const bool one_first = sequence_of(slot1) > sequence_of(slot0);
  auto first = decode(one_first ? slot1 : slot0);
  if (first) return first;
  auto second = decode(one_first ? slot0 : slot1);
  if (second) return second;
  // A whole slot of a newer format says more than damage in the other one.
  for (auto* refused : {&first, &second})
    if (refused->error().extended_code == code::kMisuse) return fail(std::move(*refused).error());
  // first and second follow the order of trying, not the slot numbers, so slot 0's error is in
  // second when slot 1 went first.
  return fail(one_first ? std::move(second).error() : std::move(first).error());
}

}  // namespace qv::pool
