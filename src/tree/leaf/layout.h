#pragma once
// Slot widths, frame-of-reference bases and the sizes of a leaf's fixed
// region, shared by building, splicing and in-place changes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/bytes.h"
#include "tree/types.h"

namespace qv::tree::layout {

// The slot width and integer base of every column.
struct Widths {
  std::vector<std::uint16_t> widths;
  std::vector<std::int64_t> bases;
  friend bool operator==(const Widths&, const Widths&) = default;
};

// The bytes a fill fraction allows on a page: the fraction clamped to [0.05, 1], truncated.
std::uint64_t fill_budget(double fill, std::uint32_t page_size);

// The smallest of 1, 2, 4, 8 whose signed range holds v.
std::size_t signed_width(std::int64_t v);
// The smallest of 1, 2, 4, 8 whose unsigned range holds d.
std::size_t unsigned_width(std::uint64_t d);
// Whether v can be stored in a slot of this width with this base.
bool fits_frame(std::int64_t base, std::size_t width, std::int64_t v);
// write_int_slot of (value - base), wrapping.
inline void write_frame(std::int64_t base, MutByteSpan slot, std::int64_t value) {
  types::write_int_slot(slot, static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(base)));
}
// The value of an Int64 slot: sign-extended with base 0, else zero-extended plus the base.
inline std::int64_t read_frame(std::int64_t base, ByteSpan slot, std::size_t width) {
  if (base == 0) return types::read_int_slot(slot, width);
  const std::size_t w = std::min<std::size_t>(width, 8);
  if (slot.size() < w) return base;
  return static_cast<std::int64_t>(types::load_le_field(slot.data(), w) + static_cast<std::uint64_t>(base));
}

// 16 when some base is not zero, else 8.
std::size_t entry_width(const std::vector<std::int64_t>& bases);
// The end of the directory rounded up to 8: where the first mini-column goes.
std::uint64_t first_column_offset(std::size_t columns, std::size_t entry_width);
// Sums, products and roundings that stop at the largest value instead of wrapping.
namespace saturating {
inline std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}
inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}
inline std::uint64_t round8(std::uint64_t v) {
  return v > std::numeric_limits<std::uint64_t>::max() - 7 ? std::numeric_limits<std::uint64_t>::max() : ::qv::tree::round8(v);
}
}  // namespace saturating

// One column's bytes for n rows: class array then slots, before rounding.
inline std::uint64_t column_bytes(std::uint64_t rows, std::uint64_t width) {
  return saturating::add(class_array_bytes(rows), saturating::mul(rows, width));
}
// The fixed end of n rows laid out with these widths (all offsets saturate);
// kept inline: a fit works it out once a row tried.
inline std::uint64_t layout_size(std::uint64_t rows, std::size_t columns, std::size_t entry_width,
                                 const std::vector<std::uint16_t>& widths, std::uint16_t default_width) {
  std::uint64_t s = saturating::add(leaf_header::kSize, saturating::mul(columns, entry_width));
  for (std::size_t c = 0; c < columns; ++c) {
    const std::uint64_t w = c < widths.size() ? widths[c] : default_width;
    s = saturating::round8(saturating::add(s, column_bytes(rows, w)));
  }
  return s;
}

}  // namespace qv::tree::layout
