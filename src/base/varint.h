#pragma once
// SQLite's variable-length integers: one to nine bytes, big-endian 7-bit groups,
// the ninth byte carrying a full 8 bits.

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace qv::varint {

inline constexpr std::size_t kMaxLength = 9;

struct Decoded {
  std::uint64_t value;
  std::size_t length;
};

struct DecodedI64 {
  std::int64_t value;
  std::size_t length;
};

Result<Decoded> decode(ByteSpan bytes);
Result<DecodedI64> decode_i64(ByteSpan bytes);

// The number of bytes encode() writes for the value.
std::size_t encoded_length(std::uint64_t value);

// Writes the varint at the start of out and returns its length.
Result<std::size_t> encode(std::uint64_t value, MutByteSpan out);
Result<std::size_t> encode_i64(std::int64_t value, MutByteSpan out);

// Appends the varint to a byte vector.
void append(ByteVec& out, std::uint64_t value);

}  // namespace qv::varint
