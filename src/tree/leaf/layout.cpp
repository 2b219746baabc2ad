/*
 * Works out the numbers that shape a leaf: the byte budget of a page, the narrowest slot for an
 * integer, whether a value suits a column's base and width, and where the first mini-column
 * starts.
 */
#include "tree/leaf/layout.h"

namespace qv::tree::layout {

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
  // Base 0 means sign-extended slots, so the signed range applies: 200 needs two bytes here, while
  // base 100 stores it as 100 in one.
  if (base == 0) return signed_width(v) <= width;
  if (v < base) return false;
  // Unsigned subtraction gives the true distance even from INT64_MIN to INT64_MAX, where a signed
  // one would overflow.
  const std::uint64_t d = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(base);
  // Answered before the shift below, since shifting a 64-bit one by 64 is undefined.
  if (width >= 8) return true;
  if (width == 0) return false;
  return d < (std::uint64_t{1} << (8 * width));
}

std::size_t entry_width(const std::vector<std::int64_t>& bases) {
  for (std::int64_t b : bases)
    if (b != 0) return leaf_header::kWideEntry;
  return leaf_header::kNarrowEntry;
}

std::uint64_t first_column_offset(std::size_t columns, std::size_t entry) {
  return saturating::round8(saturating::add(leaf_header::kSize, saturating::mul(columns, entry)));
}

}  // namespace qv::tree::layout
