#pragma once
// Inline readers of a doclist's varints for the loops that walk doclists
// entry by entry: one varint read, and a run of them (a block's positions)
// stepped over eight bytes at a time. Both read SQLite varints exactly as
// varint::decode does, and fail only where a varint runs past the end.

#include <bit>
#include <cstdint>
#include <cstring>

namespace qv::vtab::fts5::index {

// A varint of more than one byte (or none) at `p`, as read_varint reads it.
inline bool read_long_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (p == end) return false;
    const std::uint8_t b = *p++;
    value = (value << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return true;
  }
  if (p == end) return false;
  value = (value << 8) | *p++;
  return true;
}

// One varint at `p`, moving past it; false when it runs past `end`.
inline bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
  if (p != end && *p < 0x80) {
    value = *p++;
    return true;
  }
  return read_long_varint(p, end, value);
}

// Moves `p` past one varint; false when it runs past `end`.
inline bool skip_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  for (int n = 0; p != end; ++n) {
    // The ninth byte of a varint ends it whatever its high bit.
    if ((*p++ & 0x80) == 0 || n == 8) return true;
  }
  return false;
}

// Moves `p` past `count` varints; false when they run past `end`. Eight
// bytes starting at a varint's start end as many varints as they hold bytes
// with the high bit clear, up to the last such byte, unless none is clear
// (where a nine-byte varint may lie), which is read alone.
inline bool skip_varints(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (count >= 8 && end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t stops = ~word & kHighBits;
      if (stops == 0) {
        if (!skip_varint(p, end)) return false;
        --count;
        continue;
      }
      p += (63 - std::countl_zero(stops)) / 8 + 1;
      count -= static_cast<std::uint64_t>(std::popcount(stops));
    }
  }
  for (; count > 0; --count) {
    if (!skip_varint(p, end)) return false;
  }
  return true;
}

}  // namespace qv::vtab::fts5::index
