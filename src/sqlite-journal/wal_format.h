#pragma once
// The "-wal" file of SQLite's published write-ahead-log format 3007000: a
// 32-byte header, then frames of a 24-byte header and one page image, chained
// by a running checksum and tied to the header by its salt. Big-endian.

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/result.h"

namespace qv::sqlite {

enum class ChecksumOrder : std::uint8_t { Big = 0, Little = 1 };

inline constexpr std::uint32_t kWalVersion = 3007000;
inline constexpr std::size_t kWalHeaderBytes = 32;
inline constexpr std::size_t kFrameHeaderBytes = 24;

using Salt = std::array<std::uint8_t, 8>;

struct WalHeader {
  std::uint32_t version = kWalVersion;
  std::uint32_t page_size = 0;
  std::uint32_t checkpoint_sequence = 0;
  Salt salt{};
  WalChecksum checksum;
  ChecksumOrder order = ChecksumOrder::Little;

  static WalHeader make(std::uint32_t page_size, std::uint32_t checkpoint_sequence, Salt salt, ChecksumOrder order);
  std::array<std::uint8_t, kWalHeaderBytes> encode() const;
  static Result<WalHeader> decode(ByteSpan bytes);
  // The header after a restart: the next sequence, the first salt word plus
  // one and the given word as the second.
  WalHeader restarted(std::array<std::uint8_t, 4> salt_word) const;

  friend bool operator==(const WalHeader&, const WalHeader&) = default;
};

struct FrameHeader {
  std::uint32_t page = 0;
  std::uint32_t database_size = 0;
  Salt salt{};
  WalChecksum checksum;

  // The 24 bytes; the new running checksum is at 16..24.
  static Result<std::array<std::uint8_t, kFrameHeaderBytes>> encode(std::uint32_t page, std::uint32_t database_size,
                                                                    const Salt& salt, ByteSpan image,
                                                                    WalChecksum previous, ChecksumOrder order);
  static Result<FrameHeader> decode(ByteSpan bytes);
  static bool continues(const FrameHeader& frame, ByteSpan header_bytes, ByteSpan image, WalChecksum previous,
                        const Salt& expected_salt, ChecksumOrder order);
};

Result<std::uint64_t> frame_offset(std::uint32_t frame, std::uint32_t page_size);

}  // namespace qv::sqlite
