#pragma once
// CRC-32 (the reflected 0xEDB88320 polynomial zlib uses) that guards the
// engine's own formats, and SQLite's write-ahead log checksum.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace qv {

namespace checksum {

// The CRC-32 of the bytes, in its final (inverted) form; 0 for no bytes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The CRC-32 of earlier input followed by these bytes, given the earlier
// input's CRC-32. Lets a structure be checksummed in pieces around the field
// that holds the checksum.
std::uint32_t crc32_continue(std::uint32_t previous, std::span<const std::uint8_t> bytes);
// crc32_continue without processor-specific instructions: table lookups only.
std::uint32_t crc32_continue_portable(std::uint32_t previous, std::span<const std::uint8_t> bytes);

}  // namespace checksum

// SQLite's WAL checksum: two running 32-bit sums over 8-byte blocks, each
// block read as two words in little-endian (true) or big-endian (false) order.
struct WalChecksum {
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;

  // Adds the bytes to the pair; on failure the pair is unchanged.
  Result<void> update(std::span<const std::uint8_t> bytes, bool little_endian);

  // The pair that results from (s0, s1) after the bytes.
  static Result<WalChecksum> extended(std::uint32_t s0, std::uint32_t s1, std::span<const std::uint8_t> bytes,
                                      bool little_endian);

  friend bool operator==(const WalChecksum&, const WalChecksum&) = default;
};

}  // namespace qv
