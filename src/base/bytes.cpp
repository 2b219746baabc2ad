/*
 * Implements the checked field accessors. Each one passes through check_window before it touches
 * the buffer, then hands a raw pointer to the unchecked load and store loops of the header. The
 * typed functions differ in width, byte order and the final conversion, so the bounds rule lives
 * in one place. ByteReader puts a cursor on the same check and moves it only after the check has
 * passed. Failures come back as kCorrupt errors, and a failed write leaves the buffer as it was.
 */
#include "base/bytes.h"

#include <bit>
#include <cstring>

namespace qv::bytes {

Result<void> check_window(std::size_t size, std::size_t offset, std::size_t length) {
  // Must come before the sum below, which could wrap. Offset SIZE_MAX - 1 with length 4 would add
  // up to 2 and look like a small window; here SIZE_MAX - 1 exceeds SIZE_MAX - 4, so it fails
  // first.
  if (offset > SIZE_MAX - length) return fail(DbError::detailed(code::kCorrupt, "byte window offset overflowed"));
  // An empty window at the very end is accepted: with size 8, offset 8 and length 0 pass, while
  // offset 8 and length 1 fail.
  if (offset + length > size) {
    return fail(DbError::detailed(code::kCorrupt, "byte window reaches past the end of the buffer"));
  }
  return {};
}

// The result is a view into the caller's memory, so it is valid only while that buffer is neither
// freed nor reallocated.
Result<ByteSpan> window(ByteSpan bytes, std::size_t offset, std::size_t length) {
  QV_TRY_VOID(check_window(bytes.size(), offset, length));
  return bytes.subspan(offset, length);
}

Result<MutByteSpan> window_mut(MutByteSpan bytes, std::size_t offset, std::size_t length) {
  QV_TRY_VOID(check_window(bytes.size(), offset, length));
  return bytes.subspan(offset, length);
}

namespace {

// The value gathers in 64 bits, so width must not exceed 8; the callers pass constants from 1 to
// 8.
Result<std::uint64_t> read_be(ByteSpan bytes, std::size_t offset, std::size_t width) {
  QV_TRY_VOID(check_window(bytes.size(), offset, width));
  return load_be(bytes.data() + offset, width);
}

// Stores the low width bytes of value and silently drops the rest. A writer whose argument type is
// wider than its field must therefore check the range first.
Result<void> write_be(MutByteSpan bytes, std::size_t offset, std::size_t width, std::uint64_t value) {
  QV_TRY_VOID(check_window(bytes.size(), offset, width));
  store_be(bytes.data() + offset, width, value);
  return {};
}

Result<std::uint64_t> read_le(ByteSpan bytes, std::size_t offset, std::size_t width) {
  QV_TRY_VOID(check_window(bytes.size(), offset, width));
  return load_le(bytes.data() + offset, width);
}

Result<void> write_le(MutByteSpan bytes, std::size_t offset, std::size_t width, std::uint64_t value) {
  QV_TRY_VOID(check_window(bytes.size(), offset, width));
  store_le(bytes.data() + offset, width, value);
  return {};
}

}  // namespace

Result<std::uint8_t> read_u8(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_be(bytes, offset, 1));
  return static_cast<std::uint8_t>(v);
}
Result<std::uint16_t> read_u16(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_be(bytes, offset, 2));
  return static_cast<std::uint16_t>(v);
}
Result<std::uint32_t> read_u24(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_be(bytes, offset, 3));
  return static_cast<std::uint32_t>(v);
}
Result<std::uint32_t> read_u32(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_be(bytes, offset, 4));
  return static_cast<std::uint32_t>(v);
}
Result<std::uint64_t> read_u48(ByteSpan bytes, std::size_t offset) { return read_be(bytes, offset, 6); }
Result<std::uint64_t> read_u64(ByteSpan bytes, std::size_t offset) { return read_be(bytes, offset, 8); }
Result<std::int64_t> read_i64(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_be(bytes, offset, 8));
  // The conversion wraps modulo 2^64, so eight 0xFF bytes read as -1.
  return static_cast<std::int64_t>(v);
}
Result<double> read_f64(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_be(bytes, offset, 8));
  // Reinterprets the bits instead of converting the number: 0x3FF0000000000000 becomes 1.0.
  return std::bit_cast<double>(v);
}

Result<void> write_u8(MutByteSpan bytes, std::size_t offset, std::uint8_t value) {
  return write_be(bytes, offset, 1, value);
}
Result<void> write_u16(MutByteSpan bytes, std::size_t offset, std::uint16_t value) {
  return write_be(bytes, offset, 2, value);
}
Result<void> write_u24(MutByteSpan bytes, std::size_t offset, std::uint32_t value) {
  // The largest value accepted is 0xFFFFFF. Without this test 0x1000000 would be stored as three
  // zero bytes.
  if (value >= (1u << 24)) return fail(DbError::detailed(code::kCorrupt, "value does not fit in a 24-bit field"));
  return write_be(bytes, offset, 3, value);
}
Result<void> write_u32(MutByteSpan bytes, std::size_t offset, std::uint32_t value) {
  return write_be(bytes, offset, 4, value);
}
Result<void> write_u48(MutByteSpan bytes, std::size_t offset, std::uint64_t value) {
  // The one is widened before the shift because shifting a 32-bit value by 48 is undefined.
  if (value >= (std::uint64_t{1} << 48)) {
    return fail(DbError::detailed(code::kCorrupt, "value does not fit in a 48-bit field"));
  }
  return write_be(bytes, offset, 6, value);
}
Result<void> write_u64(MutByteSpan bytes, std::size_t offset, std::uint64_t value) {
  return write_be(bytes, offset, 8, value);
}
Result<void> write_i64(MutByteSpan bytes, std::size_t offset, std::int64_t value) {
  return write_be(bytes, offset, 8, static_cast<std::uint64_t>(value));
}
Result<void> write_f64(MutByteSpan bytes, std::size_t offset, double value) {
  return write_be(bytes, offset, 8, std::bit_cast<std::uint64_t>(value));
}

Result<std::uint16_t> read_le_u16(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_le(bytes, offset, 2));
  return static_cast<std::uint16_t>(v);
}
Result<std::uint32_t> read_le_u32(ByteSpan bytes, std::size_t offset) {
  QV_TRY(auto v, read_le(bytes, offset, 4));
  return static_cast<std::uint32_t>(v);
}
Result<std::uint64_t> read_le_u64(ByteSpan bytes, std::size_t offset) { return read_le(bytes, offset, 8); }
Result<void> write_le_u16(MutByteSpan bytes, std::size_t offset, std::uint16_t value) {
  return write_le(bytes, offset, 2, value);
}
Result<void> write_le_u32(MutByteSpan bytes, std::size_t offset, std::uint32_t value) {
  return write_le(bytes, offset, 4, value);
}
Result<void> write_le_u64(MutByteSpan bytes, std::size_t offset, std::uint64_t value) {
  return write_le(bytes, offset, 8, value);
}

}  // namespace qv::bytes

namespace qv {

// Checks, loads, then advances; an early return on a failed check is what keeps the cursor in
// place for the caller.
Result<std::uint64_t> ByteReader::fixed(std::size_t width) {
  QV_TRY_VOID(bytes::check_window(bytes_.size(), position_, width));
  std::uint64_t v = bytes::load_be(bytes_.data() + position_, width);
  position_ += width;
  return v;
}

Result<std::uint8_t> ByteReader::u8() {
  QV_TRY(auto v, fixed(1));
  return static_cast<std::uint8_t>(v);
}
Result<std::uint16_t> ByteReader::u16() {
  QV_TRY(auto v, fixed(2));
  return static_cast<std::uint16_t>(v);
}
Result<std::uint32_t> ByteReader::u32() {
  QV_TRY(auto v, fixed(4));
  return static_cast<std::uint32_t>(v);
}
Result<std::uint64_t> ByteReader::u64() { return fixed(8); }

Result<ByteSpan> ByteReader::take(std::size_t length) {
  QV_TRY_VOID(bytes::check_window(bytes_.size(), position_, length));
  // The span has to be cut before the position moves, since it starts at the old position. A
  // length of 0 succeeds even at the end of the input and gives an empty span.
  ByteSpan out = bytes_.subspan(position_, length);
  position_ += length;
  return out;
}

}  // namespace qv
