#pragma once
// The own-format page: the 32-byte common header every data page begins with,
// the page kinds, the page sizes, the page checksum, and bounds-checked
// little-endian accessors for every other byte of a page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace qv::pool {

// The kind byte at offset 12. The on-disk code is written out; it is not the
// declaration order (BlobShared came last).
enum class PageKind : std::uint8_t {
  Interior = 1,
  Leaf = 2,
  BlobExtent = 3,
  BlobShared = 6,
  FreeMap = 4,
  Unused = 5,
};

namespace page_kind {
// Fails with CORRUPT "page kind {code} is not a kind" for 0 and 7..255.
Result<PageKind> from_code(std::uint8_t code);
constexpr std::uint8_t code(PageKind kind) { return static_cast<std::uint8_t>(kind); }
std::string_view name(PageKind kind);
}  // namespace page_kind

// The page store's own page size: 8192, 16384, 32768 or 65536 bytes.
class PageSize {
 public:
  // MISUSE "page size {n} is not one of 8192, 16384, 32768, 65536" for any other value.
  static Result<PageSize> make(std::uint32_t size);
  static constexpr bool is_valid(std::uint32_t size) {
    return size == 8192 || size == 16384 || size == 32768 || size == 65536;
  }

  constexpr std::uint32_t get() const { return size_; }
  friend constexpr bool operator==(PageSize, PageSize) = default;

 private:
  explicit constexpr PageSize(std::uint32_t size) : size_(size) {}
  std::uint32_t size_;
};

namespace page {

// Byte offsets of the common header's fields.
inline constexpr std::size_t kLsnOffset = 0;
inline constexpr std::size_t kChecksumOffset = 8;
inline constexpr std::size_t kKindOffset = 12;
inline constexpr std::size_t kFlagsOffset = 13;
inline constexpr std::size_t kLevelOffset = 14;
inline constexpr std::size_t kTreeOffset = 16;
inline constexpr std::size_t kRightOffset = 24;
inline constexpr std::size_t kHeaderSize = 32;

// CORRUPT (11) and MISUSE (21) errors with the text as their detail.
DbError corrupt(std::string detail);
DbError misuse(std::string detail);
// CORRUPT "page ends before offset {offset}".
DbError ends_before(std::uint64_t offset);

// Writes lsn 0, checksum 0, the kind, flags 0, level, tree id and right 0
// into bytes 0..31; the rest of the page is left alone.
Result<void> write_common(MutByteSpan page, PageKind kind, std::uint16_t level, std::uint64_t tree_id);

Result<std::uint64_t> lsn_of(ByteSpan page);
Result<void> set_lsn(MutByteSpan page, std::uint64_t lsn);
Result<PageKind> kind_of(ByteSpan page);
Result<std::uint8_t> flags_of(ByteSpan page);
Result<std::uint16_t> level_of(ByteSpan page);
Result<std::uint64_t> tree_of(ByteSpan page);
Result<std::uint64_t> right_of(ByteSpan page);
Result<void> set_right(MutByteSpan page, std::uint64_t right);

// Little-endian fields at a computed offset; anything that runs off the page
// is CORRUPT "page ends before offset {offset}" and writes nothing.
Result<std::uint16_t> read_u16(ByteSpan page, std::uint64_t offset);
Result<std::uint32_t> read_u32(ByteSpan page, std::uint64_t offset);
Result<std::uint64_t> read_u64(ByteSpan page, std::uint64_t offset);
Result<void> write_u16(MutByteSpan page, std::uint64_t offset, std::uint16_t value);
Result<void> write_u32(MutByteSpan page, std::uint64_t offset, std::uint32_t value);
Result<void> write_u64(MutByteSpan page, std::uint64_t offset, std::uint64_t value);

// CRC-32 over bytes 0..7 and 12..end: the page with its checksum field skipped.
Result<std::uint32_t> page_checksum(ByteSpan page);
// Stores page_checksum at offset 8.
Result<void> checksum_page(MutByteSpan page);
// Accepts the stored value when it equals page_checksum, or the CRC-32 of
// bytes 12..end alone (a checksum taken without the lsn).
Result<void> verify_checksum(ByteSpan page, std::uint64_t page_number);

// Eight lower-case hexadecimal digits with leading zeros.
std::string hex32(std::uint32_t value);

}  // namespace page
}  // namespace qv::pool
