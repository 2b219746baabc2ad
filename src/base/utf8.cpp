/*
 * Validates, decodes, repairs and encodes UTF-8 and recognises Unicode white space. Decoding,
 * prefix checking and repair all rest on sequence_at, which alone decides where a sequence ends
 * and whether it is well formed, so they can't disagree. The functions keep no state between
 * calls.
 */
#include "base/utf8.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::utf8 {

// The lead byte fixes the length and the range of the second byte, then the loop counts the bytes
// that fit. F0 9F 98 'z' wants 4 bytes and stops at k = 3, so it returns 3 with valid cleared.
std::size_t sequence_at(std::string_view bytes, std::size_t at, bool& valid) {
  const auto b0 = static_cast<std::uint8_t>(bytes[at]);
  valid = true;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second byte; the later ones are 0x80 to 0xBF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Lands here for a stray continuation byte, for C0 and C1, and for F5 and above: none can
    // begin a sequence, so the byte stands alone.
    valid = false;
    return 1;
  }
  std::size_t k = 1;
  while (k < length && at + k < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[at + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    ++k;
  }
  valid = k == length;
  return k;
}

Decoded decode_at(std::string_view bytes, std::size_t at) {
  bool valid = true;
  const std::size_t length = sequence_at(bytes, at, valid);
  if (!valid) return {kReplacement, length, false};
  const auto b0 = static_cast<std::uint8_t>(bytes[at]);
  if (length == 1) return {b0, 1, true};
  // The shift leaves the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for lengths 2, 3
  // and 4. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  std::uint32_t point = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<std::uint8_t>(bytes[at + k]) & 0x3F);
  return {point, length, true};
}

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII runs are the common case: 32 bytes at a time where SSE2 is there
    // (every x86-64), eight at a time, then one by one.
#if defined(__SSE2__)
    while (i + 32 <= n) {
      const auto* p = reinterpret_cast<const __m128i*>(bytes.data() + i);
      const __m128i either = _mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
      // A set top bit says that one of the 32 bytes isn't ASCII, but not which, as the halves were
      // ORed together. The eight-byte loop finds the place.
      if (_mm_movemask_epi8(either) != 0) break;
      i += 32;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        const std::uint64_t high = word & 0x8080808080808080ULL;
        if (high != 0) {
          // In little-endian order the first byte in memory is the lowest, so the lowest set bit
          // marks the first non-ASCII byte: bit 23 gives 23 / 8 = 2.
          i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
          break;
        }
        i += 8;
      }
      // The word loop can end exactly at n, where bytes[i] would be out of range.
      if (i >= n) break;
    }
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid = true;
    const std::size_t length = sequence_at(bytes, i, valid);
    // i still points at the start of the bad sequence, so none of its bytes count.
    if (!valid) return i;
    i += length;
  }
  return i;
}

bool well_formed(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool valid = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sequence_at(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The length is at least 1 even for ill-formed bytes, so the loop always advances.
    i += length;
  }
  return out;
}

// Each continuation byte carries six bits, highest first: 0x20AC becomes E2 82 AC.
void append(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, and then comparisons with values such as 0xc2 would never hold.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
  // The remaining characters all take three bytes; returning here keeps the reads below within the
  // text.
  if (s.size() < 3) return 0;
  const unsigned b1 = byte(1), b2 = byte(2);
  if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                                // U+1680
  if (c == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
    return 3;                                                                         // U+2000–200A, 2028, 2029, 202F
  if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                                // U+205F
  if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                                // U+3000
  return 0;
}

}  // namespace qv::utf8
