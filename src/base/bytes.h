/*
 * Gives two layers of access to raw bytes. The functions that return a Result check their window
 * on every call, while the inline load and store forms do no checking and suit loops that have
 * validated a whole range once. Spans only view memory that someone else owns, and ByteVec owns
 * its bytes. ByteReader sits on the checked layer and keeps a position, for input that is parsed
 * front to back.
 */
#pragma once
// Byte windows and fixed-width fields at an offset, all bounds-checked.
// Plain names are big-endian (SQLite's formats); *_le_* are little-endian
// (the engine's own formats).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/result.h"

namespace qv {

using ByteSpan = std::span<const std::uint8_t>;
using MutByteSpan = std::span<std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

namespace bytes {

// Fails with the two byte-window errors; succeeds when [offset, offset + length) fits in size.
Result<void> check_window(std::size_t size, std::size_t offset, std::size_t length);

Result<ByteSpan> window(ByteSpan bytes, std::size_t offset, std::size_t length);
Result<MutByteSpan> window_mut(MutByteSpan bytes, std::size_t offset, std::size_t length);

Result<std::uint8_t> read_u8(ByteSpan bytes, std::size_t offset);
Result<std::uint16_t> read_u16(ByteSpan bytes, std::size_t offset);
Result<std::uint32_t> read_u24(ByteSpan bytes, std::size_t offset);
Result<std::uint32_t> read_u32(ByteSpan bytes, std::size_t offset);
Result<std::uint64_t> read_u48(ByteSpan bytes, std::size_t offset);
Result<std::uint64_t> read_u64(ByteSpan bytes, std::size_t offset);
Result<std::int64_t> read_i64(ByteSpan bytes, std::size_t offset);
Result<double> read_f64(ByteSpan bytes, std::size_t offset);

Result<void> write_u8(MutByteSpan bytes, std::size_t offset, std::uint8_t value);
Result<void> write_u16(MutByteSpan bytes, std::size_t offset, std::uint16_t value);
// Takes a 32-bit argument for a three-byte field and fails with kCorrupt from 2^24 up; write_u48
// does the same from 2^48 up.
Result<void> write_u24(MutByteSpan bytes, std::size_t offset, std::uint32_t value);
Result<void> write_u32(MutByteSpan bytes, std::size_t offset, std::uint32_t value);
Result<void> write_u48(MutByteSpan bytes, std::size_t offset, std::uint64_t value);
Result<void> write_u64(MutByteSpan bytes, std::size_t offset, std::uint64_t value);
Result<void> write_i64(MutByteSpan bytes, std::size_t offset, std::int64_t value);
Result<void> write_f64(MutByteSpan bytes, std::size_t offset, double value);

Result<std::uint16_t> read_le_u16(ByteSpan bytes, std::size_t offset);
Result<std::uint32_t> read_le_u32(ByteSpan bytes, std::size_t offset);
Result<std::uint64_t> read_le_u64(ByteSpan bytes, std::size_t offset);
Result<void> write_le_u16(MutByteSpan bytes, std::size_t offset, std::uint16_t value);
Result<void> write_le_u32(MutByteSpan bytes, std::size_t offset, std::uint32_t value);
Result<void> write_le_u64(MutByteSpan bytes, std::size_t offset, std::uint64_t value);

// Unchecked forms for callers that have already checked the window.
inline std::uint64_t load_be(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  // Each step pushes the earlier bytes up by eight bits, so p[0] ends as the most significant: 01
  // 02 gives 0x01, then 0x0102. Beyond a width of 8 the first bytes would be shifted out.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}
inline void store_be(std::uint8_t* p, std::size_t width, std::uint64_t v) {
  // The test reads i before the decrement, so the unsigned index runs from width - 1 down to 0 and
  // the loop ends without using a wrapped value. 0x0102 with width 2 puts 02 in p[1], then 01 in
  // p[0].
  for (std::size_t i = width; i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
  std::uint64_t v = 0;
  // Walks back from the last byte so that p[0] lands in the low bits: 01 02 gives 0x02, then
  // 0x0201.
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
inline void store_le(std::uint8_t* p, std::size_t width, std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
// An eight-byte big-endian field, one move and a byte swap on a little-endian host.
inline std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // p may have any alignment; memcpy allows that, where reading through a cast pointer would not.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  // v is a by-value parameter, so swapping it here leaves the caller's value alone.
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}
// Four- and eight-byte little-endian fields, one move each on a little-endian host.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    // Four bytes fill at most 32 bits, so the cast loses nothing.
    return static_cast<std::uint32_t>(load_le(p, 4));
  }
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    return load_le(p, 8);
  }
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    store_le(p, 4, v);
  }
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    // The byte loop gives the same layout on a host of any other byte order, so stored data does
    // not depend on the machine that wrote it.
    store_le(p, 8, v);
  }
}

}  // namespace bytes

// Reads big-endian fields one after another; a failed read leaves the position unchanged.
class ByteReader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader and the spans that take returns.
  explicit ByteReader(ByteSpan bytes) : bytes_(bytes) {}

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<ByteSpan> take(std::size_t length);

  std::size_t position() const { return position_; }
  // Cannot wrap below zero, because the position moves only after check_window has accepted the
  // step and so never passes the end.
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  Result<std::uint64_t> fixed(std::size_t width);

  ByteSpan bytes_;
  std::size_t position_ = 0;
};

}  // namespace qv
