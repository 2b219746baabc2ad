/*
 * Validates type and class codes, looks up a leaf's out-of-line values and encodes the fields of
 * column slots. Sorted and delta rows keep separate extent lists, since the same row number can
 * occur in both. Slot writers pick their layout from the slot's width, so readers must be given
 * the matching width or narrow flag.
 */
#include "tree/types.h"

#include "pool/page.h"

namespace qv::tree {

namespace physical_type {
Result<PhysicalType> from_code(std::uint8_t code) {
  // Zero is refused before the subtraction below; code 5 becomes 4, Tagged.
  if (code < 1 || code > 5) return fail(pool::page::corrupt("physical type " + std::to_string(code) + " is not a type"));
  return static_cast<PhysicalType>(code - 1);
}
}  // namespace physical_type

namespace value_class {
Result<ValueClass> from_code(std::uint8_t code) {
  if (code > 3) return fail(pool::page::corrupt("value class " + std::to_string(code) + " is not two bits"));
  return static_cast<ValueClass>(code);
}
}  // namespace value_class

void Extents::push(std::uint32_t row, std::uint32_t column, ByteVec bytes) {
  sorted_.push_back(Entry{row, column, std::move(bytes)});
}
void Extents::push_delta(std::uint32_t row, std::uint32_t column, ByteVec bytes) {
  delta_.push_back(Entry{row, column, std::move(bytes)});
}
std::optional<ByteSpan> Extents::find(const std::vector<Entry>& list, std::uint32_t row, std::uint32_t column) {
  // A linear scan in push order, so the first of two equal entries wins. The span borrows the
  // entry's bytes and must not outlive them.
  for (const Entry& e : list)
    if (e.row == row && e.column == column) return ByteSpan(e.bytes);
  return std::nullopt;
}
std::optional<ByteSpan> Extents::get(std::uint32_t row, std::uint32_t column) const { return find(sorted_, row, column); }
std::optional<ByteSpan> Extents::get_delta(std::uint32_t row, std::uint32_t column) const {
  return find(delta_, row, column);
}

namespace types {

std::weak_ordering compare_under(const std::optional<Collation>& collation, const Datum& a, const Datum& b) {
  if (collation && a.is_text() && b.is_text()) return collation->compare_bytes(a.bytes(), b.bytes());
  return Datum::compare(a, b);
}

void write_int_slot(MutByteSpan slot, std::int64_t value) {
  // Keeps the low bytes only, so the value must fit the slot: 300 in one byte is stored as 44.
  bytes::store_le(slot.data(), std::min<std::size_t>(slot.size(), 8), static_cast<std::uint64_t>(value));
}

void write_heap_slot(MutByteSpan slot, std::uint32_t offset, std::uint32_t length) {
  // In a 4-byte slot, offset 300 and length 5 become 2C 01 05 00. A slot of 2 or 3 bytes has no
  // place for the length.
  if (slot.size() >= 8) {
    bytes::store_le(slot.data(), 4, offset);
    bytes::store_le(slot.data() + 4, 4, length);
  } else if (slot.size() >= 4) {
    bytes::store_le(slot.data(), 2, offset);
    bytes::store_le(slot.data() + 2, 2, length);
  } else if (slot.size() >= 2) {
    bytes::store_le(slot.data(), 2, offset);
  }
}

std::uint32_t read_slot_offset(ByteSpan slot, bool narrow) {
  const std::size_t w = narrow ? 2 : 4;
  if (slot.size() < w) return 0;
  return static_cast<std::uint32_t>(bytes::load_le(slot.data(), w));
}

void write_slot_offset(MutByteSpan slot, std::uint32_t offset, bool narrow) {
  const std::size_t w = narrow ? 2 : 4;
  // Only the offset is rewritten; a length stored after it stays.
  if (slot.size() < w) return;
  bytes::store_le(slot.data(), w, offset);
}

}  // namespace types
}  // namespace qv::tree
