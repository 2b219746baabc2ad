#pragma once
// DEFLATE (RFC 1951) and the zlib framing (RFC 1950) around it, for zip
// archive members and SQLite archive blobs. The encoder writes one
// fixed-Huffman block with greedy hash-chain matching; the decoder (in
// inflate.cpp) reads stored, fixed and dynamic blocks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace qv::deflate {

// A raw DEFLATE stream of the bytes.
std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> bytes);

// The bytes of the raw DEFLATE stream that starts at the first byte; decoding
// stops after the final block and ignores whatever follows it. An output that
// would pass `max_output` bytes fails with SQLITE_TOOBIG: callers pass the size
// they expect or the length limit of what they make of it.
Result<std::vector<std::uint8_t>> inflate(std::span<const std::uint8_t> bytes, std::size_t max_output);

// A zlib stream: header 0x78 0x9C, the raw DEFLATE stream, the big-endian Adler-32.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes);

// The bytes of a zlib stream, with its header and Adler-32 verified; at most
// `max_output` of them, as for inflate.
Result<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> bytes, std::size_t max_output);

// What inflate decoded and how many input bytes the stream took (the final
// block's last byte included).
struct Inflated {
  std::vector<std::uint8_t> bytes;
  std::size_t consumed = 0;
};
Result<Inflated> inflate_counted(std::span<const std::uint8_t> bytes, std::size_t max_output);

}  // namespace qv::deflate
