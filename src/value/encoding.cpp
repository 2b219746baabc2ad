/*
 * Converts text between UTF-8 and the two UTF-16 byte orders, and decodes or counts UTF-8
 * characters. UTF-8 is the pivot: convert runs to_utf8 and then from_utf8, which use push_utf8 and
 * next_utf8 for single code points. Malformed UTF-8 never fails; the decoders substitute a
 * replacement and move on. Results are either borrowed views of the input or owned buffers, so a
 * caller must keep the input alive while it uses a borrowed one.
 */
#include "value/encoding.h"

#include <cstring>

namespace qv::encoding {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Reads two bytes, so the caller must ensure that i + 1 is within the span.
std::uint32_t unit_at(ByteSpan bytes, std::size_t i, bool little_endian) {
  const std::uint8_t a = bytes[i];
  const std::uint8_t b = bytes[i + 1];
  return little_endian ? static_cast<std::uint32_t>(a | (b << 8)) : static_cast<std::uint32_t>((a << 8) | b);
}

void push_unit(ByteVec& out, std::uint32_t unit, bool little_endian) {
  const auto lo = static_cast<std::uint8_t>(unit & 0xFF);
  const auto hi = static_cast<std::uint8_t>((unit >> 8) & 0xFF);
  if (little_endian) {
    out.push_back(lo);
    out.push_back(hi);
  } else {
    out.push_back(hi);
    out.push_back(lo);
  }
}

}  // namespace

CowBytes convert(ByteSpan bytes, TextEncoding from, TextEncoding to) {
  if (from == to) return CowBytes::borrowed(bytes);
  CowBytes utf8 = to_utf8(bytes, from);
  CowBytes out = from_utf8(utf8.span(), to);
  // A borrowed result here views the buffer owned by utf8, which dies on return, so that buffer is
  // handed over instead. This happens when the target is UTF-8; the source was then UTF-16, so
  // utf8 does own its bytes.
  if (out.is_borrowed()) return CowBytes::owned(std::move(utf8).into_vec());
  return out;
}

CowBytes to_utf8(ByteSpan bytes, TextEncoding from) {
  if (from == TextEncoding::Utf8) return CowBytes::borrowed(bytes);
  const bool le = from == TextEncoding::Utf16Le;
  // An odd last byte is not a full unit and is dropped.
  const std::size_t units = bytes.size() / 2;
  ByteVec out;
  out.reserve(units * 3 / 2 + 1);
  for (std::size_t u = 0; u < units; ++u) {
    std::uint32_t cp = unit_at(bytes, 2 * u, le);
    // A high surrogate joins the next unit only if that is a low one: D83D DE00 gives 0x10000 +
    // 0x3D * 0x400 + 0x200 = 0x1F600. An unpaired surrogate is written as a three-byte sequence,
    // which next_utf8 accepts, so it survives a change of UTF-16 byte order.
    if (cp >= 0xD800 && cp <= 0xDBFF && u + 1 < units) {
      const std::uint32_t next = unit_at(bytes, 2 * (u + 1), le);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        cp = 0x10000 + (cp - 0xD800) * 0x400 + (next - 0xDC00);
        ++u;
      }
    }
    push_utf8(out, cp);
  }
  return CowBytes::owned(std::move(out));
}

CowBytes from_utf8(ByteSpan bytes, TextEncoding to) {
  if (to == TextEncoding::Utf8) return CowBytes::borrowed(bytes);
  const bool le = to == TextEncoding::Utf16Le;
  ByteVec out;
  out.reserve(bytes.size() * 2);
  std::size_t pos = 0;
  while (auto cp = next_utf8(bytes, pos)) {
    pos += cp->length;
    const std::uint32_t v = cp->value;
    if (v >= 0x10000) {
      // Reverses the pairing in to_utf8: 0x1F600 gives D83D and DE00. The low half needs no
      // subtraction, since 0x10000 has its low ten bits clear.
      push_unit(out, 0xD800 + ((v - 0x10000) >> 10), le);
      push_unit(out, 0xDC00 + (v & 0x3FF), le);
    } else {
      push_unit(out, v, le);
    }
  }
  return CowBytes::owned(std::move(out));
}

// Picks the shortest form for the value and does not reject surrogates. For example, 0x20AC
// becomes E2 82 AC. Only 21 bits fit the four-byte form, so larger values would lose their top
// bits.
void push_utf8(ByteVec& out, std::uint32_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (v >> 6)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x3F)));
  } else if (v <= 0xFFFF) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (v >> 12)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xF0 | ((v >> 18) & 0x07)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x3F)));
  }
}

// Returns nothing only at the end of the input, and otherwise a length of at least 1, so a loop
// that adds the length always advances.
std::optional<CodePoint> next_utf8(ByteSpan bytes, std::size_t position) {
  if (position >= bytes.size()) return std::nullopt;
  const std::uint8_t lead = bytes[position];
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length;
  std::uint32_t value;
  std::uint32_t smallest;
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return CodePoint{kReplacement, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A broken sequence consumes just its lead byte, so the byte that broke it is read again: E2
    // 41 gives a replacement, then "A".
    if (position + i >= bytes.size() || !is_continuation(bytes[position + i])) return CodePoint{kReplacement, 1};
    value = (value << 6) | (bytes[position + i] & 0x3F);
  }
  // An overlong or too large value is complete in form, so its whole length is consumed: C0 80
  // gives one replacement of length 2.
  if (value < smallest || value >= 0x110000) return CodePoint{kReplacement, length};
  return CodePoint{value, length};
}

// Laxer than next_utf8: a byte from 0x80 to 0xBF in the lead place stands for itself, and a lead
// from 0xC0 up takes every continuation byte that follows, however many it announces. C3 A9 A9 is
// thus one character of length 3.
std::optional<CodePoint> read_utf8_sqlite(ByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t lead = bytes[0];
  if (lead < 0xC0) return CodePoint{lead, 1};
  std::uint32_t value;
  if (lead <= 0xDF) {
    value = lead & 0x1F;
  } else if (lead <= 0xEF) {
    value = lead & 0x0F;
  } else if (lead <= 0xF7) {
    value = lead & 0x07;
  } else if (lead <= 0xFB) {
    value = lead & 0x03;
  } else if (lead <= 0xFD) {
    value = lead & 0x01;
  } else {
    value = 0;
  }
  std::size_t length = 1;
  while (length < bytes.size() && is_continuation(bytes[length])) {
    value = (value << 6) | (bytes[length] & 0x3F);
    ++length;
  }
  // Surrogates are replaced here, whereas next_utf8 lets them through.
  if (value < 0x80 || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE || value == 0xFFFF) value = kReplacement;
  return CodePoint{value, length};
}

// Counts without validating: a lead byte from 0xC0 up swallows all continuation bytes after it,
// and a stray continuation byte counts as one. C3 A9 is one character, 80 80 is two.
std::size_t utf8_character_count(ByteSpan bytes) {
  std::size_t count = 0;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Eight ASCII bytes at once.
    if (i + 8 <= n) {
      std::uint64_t word;
      // Copying avoids an unaligned read, and byte order does not matter because the mask tests
      // the top bit of each byte alike.
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        count += 8;
        i += 8;
        continue;
      }
    }
    const std::uint8_t b = bytes[i++];
    ++count;
    if (b >= 0xC0) {
      while (i < n && is_continuation(bytes[i])) ++i;
    }
  }
  return count;
}

// Stops at the first 0 byte, so "ab\0c" counts 2; with no 0 byte the whole span is counted.
std::size_t utf8_character_count_to_nul(ByteSpan bytes) {
  if (bytes.empty()) return 0;
  const void* nul = std::memchr(bytes.data(), 0, bytes.size());
  const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) : bytes.size();
  return utf8_character_count(bytes.first(end));
}

}  // namespace qv::encoding
