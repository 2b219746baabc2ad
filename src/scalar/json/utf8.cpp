#include "scalar/json/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::json::utf8 {
namespace {

// The length of the well-formed sequence at `i`, or 0 with `bad` set to the
// number of bytes that form the ill-formed subsequence to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII runs are the common case: 32 bytes at a time where SSE2 is there
    // (every x86-64), eight at a time, then one by one.
#if defined(__SSE2__)
    while (i + 32 <= n) {
      const auto* p = reinterpret_cast<const __m128i*>(bytes.data() + i);
      const __m128i either = _mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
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
          i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
          break;
        }
        i += 8;
      }
      if (i >= n) break;
    }
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

bool is_valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qv::json::utf8
