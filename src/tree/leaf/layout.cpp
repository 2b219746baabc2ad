#include "tree/leaf/layout.h"

#include <limits>

namespace qv::tree::layout {
namespace {
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t sat_round8(std::uint64_t v) {
  return v > std::numeric_limits<std::uint64_t>::max() - 7 ? std::numeric_limits<std::uint64_t>::max() : round8(v);
}
}  // namespace

std::uint64_t fill_budget(double fill, std::uint32_t page_size) {
  if (!(fill >= 0.05)) fill = 0.05;  // NaN too
  if (fill > 1.0) fill = 1.0;
  return static_cast<std::uint64_t>(fill * page_size);
}

std::size_t signed_width(std::int64_t v) {
  if (v >= INT8_MIN && v <= INT8_MAX) return 1;
  if (v >= INT16_MIN && v <= INT16_MAX) return 2;
  if (v >= INT32_MIN && v <= INT32_MAX) return 4;
  return 8;
}

std::size_t unsigned_width(std::uint64_t d) {
  if (d <= UINT8_MAX) return 1;
  if (d <= UINT16_MAX) return 2;
  if (d <= UINT32_MAX) return 4;
  return 8;
}

bool fits_frame(std::int64_t base, std::size_t width, std::int64_t v) {
  if (base == 0) return signed_width(v) <= width;
  if (v < base) return false;
  const std::uint64_t d = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(base);
  if (width >= 8) return true;
  if (width == 0) return false;
  return d < (std::uint64_t{1} << (8 * width));
}

void write_frame(std::int64_t base, MutByteSpan slot, std::int64_t value) {
  types::write_int_slot(slot, static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(base)));
}

std::size_t entry_width(const std::vector<std::int64_t>& bases) {
  for (std::int64_t b : bases)
    if (b != 0) return leaf_header::kWideEntry;
  return leaf_header::kNarrowEntry;
}

std::uint64_t first_column_offset(std::size_t columns, std::size_t entry) {
  return sat_round8(sat_add(leaf_header::kSize, sat_mul(columns, entry)));
}

std::uint64_t column_bytes(std::uint64_t rows, std::uint64_t width) {
  return sat_add(class_array_bytes(rows), sat_mul(rows, width));
}

std::uint64_t layout_size(std::uint64_t rows, std::size_t columns, std::size_t entry,
                          const std::vector<std::uint16_t>& widths, std::uint16_t default_width) {
  std::uint64_t s = sat_add(leaf_header::kSize, sat_mul(columns, entry));
  for (std::size_t c = 0; c < columns; ++c) {
    const std::uint64_t w = c < widths.size() ? widths[c] : default_width;
    s = sat_round8(sat_add(s, column_bytes(rows, w)));
  }
  return s;
}

}  // namespace qv::tree::layout
