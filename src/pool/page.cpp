/*
 * Reads and writes the fields of a page in the caller's bytes and checks the page's length before
 * touching them. The accessors for wider fields share one bounds check through the load and store
 * templates, so a bad offset comes back as a corruption error. Nothing but the checksum step
 * computes the stored checksum, so it has to run after the last change to a page. Verification
 * later recomputes the same value and compares.
 */
#include "pool/page.h"

#include <cstdio>

#include "base/checksum.h"

namespace qv::pool {

namespace page_kind {

// The cases are spelled out instead of casting the byte, so a code that names no kind cannot
// become a PageKind. A new kind needs a case here and in name.
Result<PageKind> from_code(std::uint8_t code) {
  switch (code) {
    case 1: return PageKind::Interior;
    case 2: return PageKind::Leaf;
    case 3: return PageKind::BlobExtent;
    case 4: return PageKind::FreeMap;
    case 5: return PageKind::Unused;
    case 6: return PageKind::BlobShared;
    default: break;
  }
  return fail(page::corrupt("page kind " + std::to_string(code) + " is not a kind"));
}

std::string_view name(PageKind kind) {
  switch (kind) {
    case PageKind::Interior: return "Interior";
    case PageKind::Leaf: return "Leaf";
    case PageKind::BlobExtent: return "BlobExtent";
    case PageKind::BlobShared: return "BlobShared";
    case PageKind::FreeMap: return "FreeMap";
    case PageKind::Unused: return "Unused";
  }
  // Reached just for a value that is none of the enumerators, which from_code does not produce.
  return "?";
}

}  // namespace page_kind

// The constructor is private, so this is the way from a raw number to a PageSize, and a PageSize
// in hand has passed is_valid.
Result<PageSize> PageSize::make(std::uint32_t size) {
  if (!is_valid(size)) {
    return fail(page::misuse("page size " + std::to_string(size) + " is not one of 8192, 16384, 32768, 65536"));
  }
  return PageSize(size);
}

namespace page {

DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }
DbError misuse(std::string detail) { return DbError::detailed(code::kMisuse, std::move(detail)); }
DbError ends_before(std::uint64_t offset) { return corrupt("page ends before offset " + std::to_string(offset)); }

namespace {

// True when [offset, offset + width) lies inside a page of `size` bytes; the
// sum saturates so that a huge offset cannot wrap into range.
bool fits(std::size_t size, std::uint64_t offset, std::uint64_t width) {
  // With offset UINT64_MAX - 3 and width 8 a plain sum would wrap to 4 and seem to lie inside the
  // page. In a page of 8192 bytes an 8-byte field fits at 8184, where the end is exactly 8192, but
  // not at 8185.
  const std::uint64_t end = offset > UINT64_MAX - width ? UINT64_MAX : offset + width;
  return end <= size;
}

template <std::size_t Width>
Result<std::uint64_t> load(ByteSpan page, std::uint64_t offset) {
  if (!fits(page.size(), offset, Width)) return fail(ends_before(offset));
  return bytes::load_le(page.data() + offset, Width);
}

template <std::size_t Width>
Result<void> store(MutByteSpan page, std::uint64_t offset, std::uint64_t value) {
  if (!fits(page.size(), offset, Width)) return fail(ends_before(offset));
  bytes::store_le(page.data() + offset, Width, value);
  return {};
}

// The CRC-32 of bytes 0..7 continued over 12..end; the caller checked length >= 12.
std::uint32_t full_crc(ByteSpan page) {
  // The second piece starts at kKindOffset because the kind is the first byte after the four
  // checksum bytes. Moving that field would change what the checksum covers.
  return checksum::crc32_continue(checksum::crc32(page.subspan(0, kChecksumOffset)), page.subspan(kKindOffset));
}

}  // namespace

Result<void> write_common(MutByteSpan page, PageKind kind, std::uint16_t level, std::uint64_t tree_id) {
  // One test for the full 32 bytes covers all the raw stores below, which have no checks of their
  // own.
  if (page.size() < kHeaderSize) return fail(corrupt("page is shorter than the common header"));
  std::uint8_t* p = page.data();
  bytes::store_le(p + kLsnOffset, 8, 0);
  // The zero is a placeholder until checksum_page runs on the finished page.
  bytes::store_le(p + kChecksumOffset, 4, 0);
  p[kKindOffset] = page_kind::code(kind);
  p[kFlagsOffset] = 0;
  bytes::store_le(p + kLevelOffset, 2, level);
  bytes::store_le(p + kTreeOffset, 8, tree_id);
  bytes::store_le(p + kRightOffset, 8, 0);
  return {};
}

Result<std::uint64_t> lsn_of(ByteSpan page) { return load<8>(page, kLsnOffset); }
Result<void> set_lsn(MutByteSpan page, std::uint64_t lsn) { return store<8>(page, kLsnOffset, lsn); }

Result<PageKind> kind_of(ByteSpan page) {
  // The kind is one byte at offset 12, so the page needs at least 13 bytes; hence the comparison
  // includes equality.
  if (page.size() <= kKindOffset) return fail(corrupt("page is too short to have a kind"));
  return page_kind::from_code(page[kKindOffset]);
}

Result<std::uint8_t> flags_of(ByteSpan page) {
  if (page.size() <= kFlagsOffset) return fail(corrupt("page is too short to have flags"));
  return page[kFlagsOffset];
}

Result<std::uint16_t> level_of(ByteSpan page) { return read_u16(page, kLevelOffset); }
Result<std::uint64_t> tree_of(ByteSpan page) { return load<8>(page, kTreeOffset); }
Result<std::uint64_t> right_of(ByteSpan page) { return load<8>(page, kRightOffset); }
Result<void> set_right(MutByteSpan page, std::uint64_t right) { return store<8>(page, kRightOffset, right); }

Result<std::uint16_t> read_u16(ByteSpan page, std::uint64_t offset) {
  QV_TRY(auto v, load<2>(page, offset));
  // The cast loses nothing, as two loaded bytes give at most 65535.
  return static_cast<std::uint16_t>(v);
}
Result<std::uint32_t> read_u32(ByteSpan page, std::uint64_t offset) {
  QV_TRY(auto v, load<4>(page, offset));
  return static_cast<std::uint32_t>(v);
}
Result<std::uint64_t> read_u64(ByteSpan page, std::uint64_t offset) { return load<8>(page, offset); }
Result<void> write_u16(MutByteSpan page, std::uint64_t offset, std::uint16_t value) {
  return store<2>(page, offset, value);
}
Result<void> write_u32(MutByteSpan page, std::uint64_t offset, std::uint32_t value) {
  return store<4>(page, offset, value);
}
Result<void> write_u64(MutByteSpan page, std::uint64_t offset, std::uint64_t value) {
  return store<8>(page, offset, value);
}

Result<std::uint32_t> page_checksum(ByteSpan page) {
  // Exactly 12 bytes is enough: the part after the checksum field is then empty.
  if (page.size() < kKindOffset) return fail(corrupt("page is too short to checksum"));
  return full_crc(page);
}

Result<void> checksum_page(MutByteSpan page) {
  QV_TRY(auto crc, page_checksum(page));
  // The CRC skips the field it is stored in, so the old checksum need not be cleared first and a
  // second run stores the same value.
  bytes::store_le(page.data() + kChecksumOffset, 4, crc);
  return {};
}

Result<void> verify_checksum(ByteSpan page, std::uint64_t page_number) {
  if (page.size() < kKindOffset) return fail(ends_before(kChecksumOffset));
  const auto stored = static_cast<std::uint32_t>(bytes::load_le(page.data() + kChecksumOffset, 4));
  const std::uint32_t computed = full_crc(page);
  // The form without the lsn is tried when the full one does not match. A match there vouches for
  // the bytes from 12 onward and says nothing about the lsn. When both fail, the error shows the
  // full form as the computed value.
  if (stored == computed || stored == checksum::crc32(page.subspan(kKindOffset))) return {};
  return fail(corrupt("page " + std::to_string(page_number) + " checksum " + hex32(stored) + " is not the computed " +
                      hex32(computed)));
}

std::string hex32(std::uint32_t value) {
  // Eight digits and the terminating zero fill the nine bytes exactly; 255 becomes 000000ff.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

}  // namespace page
}  // namespace qv::pool
