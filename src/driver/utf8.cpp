/*
 * Decodes a byte string in one pass to tell whether it is strict UTF-8: the lead byte sets the
 * length and the smallest code point allowed, and each continuation byte adds six bits.
 */
#include "driver/utf8.h"

#include <cstdint>

namespace qv::driver {

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t low = 0;
    std::uint32_t point = 0;
    // C0 and C1 are left out because they could only begin overlong forms.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2, low = 0x80, point = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, low = 0x800, point = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, low = 0x10000, point = b & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below from reading past the end of a truncated sequence.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<std::uint8_t>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      point = (point << 6) | (c & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (point < low || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace qv::driver
