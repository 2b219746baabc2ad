#pragma once
// The column types, value classes and column specifications of leaf pages,
// the resolved out-of-line values that travel with a leaf, and the slot
// accessors every leaf reader and writer shares.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"
#include "value/collation.h"

namespace qv::tree {

// A column's physical type; its code on the page is the variant number plus 1.
enum class PhysicalType : std::uint8_t { Int64 = 0, Float64 = 1, Text = 2, Blob = 3, Tagged = 4 };
// Two bits per row.
enum class ValueClass : std::uint8_t { Null = 0, Typed = 1, Exception = 2, Extent = 3 };

namespace physical_type {
// CORRUPT "physical type {n} is not a type" outside 1..=5.
Result<PhysicalType> from_code(std::uint8_t code);
constexpr std::uint8_t code(PhysicalType t) { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(t) + 1); }
}  // namespace physical_type

namespace value_class {
// CORRUPT "value class {n} is not two bits" above 3.
Result<ValueClass> from_code(std::uint8_t code);
}  // namespace value_class

// Page flags (byte 13 of the common header).
namespace leaf_flag {
inline constexpr std::uint8_t kExceptions = 0x01;
inline constexpr std::uint8_t kTombstones = 0x02;
inline constexpr std::uint8_t kDeltas = 0x04;
inline constexpr std::uint8_t kExtents = 0x08;
inline constexpr std::uint8_t kWideDirectory = 0x10;
inline constexpr std::uint8_t kDeltaDirectory = 0x20;
inline constexpr std::uint8_t kSpliceShift = 6;
inline constexpr std::uint8_t kSpliceMask = 0xC0;
}  // namespace leaf_flag

// Column flags (byte 1 of a directory entry).
namespace column_flag {
inline constexpr std::uint8_t kKeyColumn = 0x02;
inline constexpr std::uint8_t kAllTyped = 0x04;
// An Int64 key column whose values may be of any class (a WITHOUT ROWID key
// with integer affinity holds text and reals too): its tree keys in the
// tagged form, which orders every class, not in the 8-byte integer form.
inline constexpr std::uint8_t kAnyClassKey = 0x01;
}  // namespace column_flag

// Offsets of the leaf header and the directory.
namespace leaf_header {
inline constexpr std::size_t kRows = 32;
inline constexpr std::size_t kDeltaCount = 34;
inline constexpr std::size_t kColumns = 36;
inline constexpr std::size_t kKeyColumns = 38;
inline constexpr std::size_t kHeapStart = 40;
inline constexpr std::size_t kDeltaStart = 44;
inline constexpr std::size_t kMaxCts = 48;
inline constexpr std::size_t kFirstKey = 56;
inline constexpr std::size_t kSize = 64;
inline constexpr std::size_t kNarrowEntry = 8;
inline constexpr std::size_t kWideEntry = 16;
inline constexpr std::size_t kFormat1MaxDeltas = 32;
}  // namespace leaf_header

inline constexpr std::uint64_t kAllTypedWord = 0x5555555555555555ULL;

// One column of a tree, as its handle holds it.
struct ColumnSpec {
  std::optional<Collation> collation;
  std::uint8_t descending = 0;
  PhysicalType type = PhysicalType::Tagged;
  std::uint8_t flags = 0;

  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

// The resolved out-of-line values of one leaf, by (row, column).
class Extents {
 public:
  void push(std::uint32_t row, std::uint32_t column, ByteVec bytes);
  void push_delta(std::uint32_t row, std::uint32_t column, ByteVec bytes);
  std::optional<ByteSpan> get(std::uint32_t row, std::uint32_t column) const;
  std::optional<ByteSpan> get_delta(std::uint32_t row, std::uint32_t column) const;
  bool empty() const { return sorted_.empty() && delta_.empty(); }

 private:
  struct Entry {
    std::uint32_t row;
    std::uint32_t column;
    ByteVec bytes;
  };
  static std::optional<ByteSpan> find(const std::vector<Entry>& list, std::uint32_t row, std::uint32_t column);
  std::vector<Entry> sorted_;
  std::vector<Entry> delta_;
};

// Class-array bytes for r rows: whole 64-bit words of 32 two-bit codes.
constexpr std::uint64_t class_array_bytes(std::uint64_t rows) { return ((2 * rows + 63) / 64) * 8; }
// Tombstone-bitmap bytes for r rows: whole 64-bit words.
constexpr std::uint64_t bitmap_bytes(std::uint64_t rows) { return ((rows + 63) / 64) * 8; }
constexpr std::uint64_t round8(std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; }

namespace types {

// Collation::compare_bytes when a collation is given and both are text, else Datum::compare.
std::weak_ordering compare_under(const std::optional<Collation>& collation, const Datum& a, const Datum& b);

// A little-endian field of 1, 2, 4 or 8 bytes read as one load (any other
// width, or a big-endian host, byte by byte).
inline std::uint64_t load_le_field(const std::uint8_t* p, std::size_t width) {
  if constexpr (std::endian::native == std::endian::little) {
    switch (width) {
      case 1:
        return p[0];
      case 2: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case 4: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
      case 8: {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
      }
      default:
        break;
    }
  }
  return bytes::load_le(p, width);
}

// Slot accessors: a slice too short for the field reads as zero and is left unwritten.
inline std::int64_t read_int_slot(ByteSpan slot, std::size_t width) {
  if (width == 1 || width == 2 || width == 4) {
    if (slot.size() < width) return 0;
    const std::uint64_t raw = load_le_field(slot.data(), width);
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<std::int64_t>(raw << shift) >> shift;
  }
  if (width >= 8) {
    if (slot.size() < 8) return 0;
    return static_cast<std::int64_t>(load_le_field(slot.data(), 8));
  }
  return 0;
}
void write_int_slot(MutByteSpan slot, std::int64_t value);
struct HeapSlot {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};
inline HeapSlot read_heap_slot(ByteSpan slot) {
  if (slot.size() >= 8)
    return {static_cast<std::uint32_t>(load_le_field(slot.data(), 4)),
            static_cast<std::uint32_t>(load_le_field(slot.data() + 4, 4))};
  if (slot.size() >= 4)
    return {static_cast<std::uint32_t>(load_le_field(slot.data(), 2)),
            static_cast<std::uint32_t>(load_le_field(slot.data() + 2, 2))};
  if (slot.size() >= 2) return {static_cast<std::uint32_t>(load_le_field(slot.data(), 2)), 0};
  return {};
}
void write_heap_slot(MutByteSpan slot, std::uint32_t offset, std::uint32_t length);
std::uint32_t read_slot_offset(ByteSpan slot, bool narrow);
void write_slot_offset(MutByteSpan slot, std::uint32_t offset, bool narrow);
// Whether a heap offset in a slot of this column is a u16.
constexpr bool narrow_offset(PhysicalType type, std::size_t width) {
  return (type == PhysicalType::Text || type == PhysicalType::Blob) && width == 4;
}

}  // namespace types
}  // namespace qv::tree
