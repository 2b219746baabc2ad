/*
 * Converts unsigned 64-bit integers to and from their packed byte form. decode reports the bytes
 * it consumed, so a caller can step along a buffer, and encode asks encoded_length for the size
 * before it writes a byte. The signed variants reuse the same bit pattern, so a negative number
 * takes nine bytes.
 */
#include "base/varint.h"

namespace qv::varint {

Result<Decoded> decode(ByteSpan bytes) {
  std::uint64_t value = 0;
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < 8; ++i) {
    if (i >= n) return fail(DbError::detailed(code::kCorrupt, "varint ran off the end of the buffer"));
    const std::uint8_t b = bytes[i];
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return Decoded{value, i + 1};
  }
  if (n < 9) return fail(DbError::detailed(code::kCorrupt, "nine-byte varint ran off the end of the buffer"));
  // Eight groups have supplied 56 bits; the ninth byte's high bit is data here, not a continuation
  // flag.
  value = (value << 8) | bytes[8];
  return Decoded{value, 9};
}

Result<DecodedI64> decode_i64(ByteSpan bytes) {
  QV_TRY(Decoded d, decode(bytes));
  return DecodedI64{static_cast<std::int64_t>(d.value), d.length};
}

std::size_t encoded_length(std::uint64_t value) {
  // Eight 7-bit groups end at 2^56 - 1, so larger values need the ninth byte.
  if (value >= (std::uint64_t{1} << 56)) return 9;
  std::size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

Result<std::size_t> encode(std::uint64_t value, MutByteSpan out) {
  const std::size_t length = encoded_length(value);
  if (out.size() < length) {
    return fail(DbError::detailed(code::kCorrupt, "varint does not fit in the destination buffer"));
  }
  if (length == 9) {
    out[8] = static_cast<std::uint8_t>(value);
    value >>= 8;
    for (std::size_t i = 8; i-- > 0;) {
      out[i] = static_cast<std::uint8_t>((value & 0x7F) | 0x80);
      value >>= 7;
    }
    return length;
  }
  // Filled from the back, lowest group first: 300 leaves 0x2C in the last byte, then 0x82 before
  // it.
  for (std::size_t i = length; i-- > 0;) {
    std::uint8_t b = static_cast<std::uint8_t>(value & 0x7F);
    if (i != length - 1) b |= 0x80;
    out[i] = b;
    value >>= 7;
  }
  return length;
}

Result<std::size_t> encode_i64(std::int64_t value, MutByteSpan out) {
  return encode(static_cast<std::uint64_t>(value), out);
}

void append(ByteVec& out, std::uint64_t value) {
  std::uint8_t tmp[kMaxLength];
  // Cannot fail: the scratch buffer holds the longest varint.
  const std::size_t length = *encode(value, MutByteSpan(tmp, kMaxLength));
  out.insert(out.end(), tmp, tmp + length);
}

}  // namespace qv::varint
