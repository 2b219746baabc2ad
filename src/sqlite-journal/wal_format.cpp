/*
 * Converts write-ahead log and frame headers to and from their big-endian bytes and keeps the
 * checksum chain that ties them together. The header's checksum covers its first 24 bytes and can
 * seed the first frame; each frame then extends the sum it is handed over its own first 8 bytes
 * and its page image. A frame therefore has to be encoded or verified with the sum of the frame
 * before it, in log order. Decoding a frame only unpacks its fields, and the separate continues
 * check decides whether it belongs to the chain.
 */
#include "sqlite-journal/wal_format.h"

#include <algorithm>
#include <string>

#include "base/page.h"
#include "sqlite-btree/errors.h"

namespace qv::sqlite {
namespace {

bool little(ChecksumOrder o) { return o == ChecksumOrder::Little; }

Result<WalChecksum> checksum_of(WalChecksum from, ByteSpan bytes, ChecksumOrder order) {
  auto sum = WalChecksum::extended(from.s0, from.s1, bytes, little(order));
  if (!sum) return fail(corrupt("WAL checksum input is not a whole number of 8-byte blocks"));
  return *sum;
}

std::array<std::uint8_t, 24> first_bytes(const WalHeader& h) {
  std::array<std::uint8_t, 24> b{};
  // The order picks the magic's lowest bit: Big (0) leaves 0x377F0683 and Little (1) turns it into
  // 0x377F0682, the two values decode accepts.
  bytes::store_be(&b[0], 4, 0x377F0683u ^ static_cast<std::uint32_t>(h.order));
  bytes::store_be(&b[4], 4, h.version);
  bytes::store_be(&b[8], 4, h.page_size);
  bytes::store_be(&b[12], 4, h.checkpoint_sequence);
  std::copy(h.salt.begin(), h.salt.end(), b.begin() + 16);
  return b;
}

}  // namespace

WalHeader WalHeader::make(std::uint32_t page_size, std::uint32_t checkpoint_sequence, Salt salt, ChecksumOrder order) {
  WalHeader h;
  h.page_size = page_size;
  h.checkpoint_sequence = checkpoint_sequence;
  h.salt = salt;
  h.order = order;
  const auto b = first_bytes(h);
  // The dereference relies on the input being 24 bytes, three whole 8-byte blocks, so the length
  // error cannot arise here.
  h.checksum = *checksum_of(WalChecksum{}, b, order);
  return h;
}

std::array<std::uint8_t, kWalHeaderBytes> WalHeader::encode() const {
  std::array<std::uint8_t, kWalHeaderBytes> out{};
  const auto b = first_bytes(*this);
  std::copy(b.begin(), b.end(), out.begin());
  bytes::store_be(&out[24], 4, checksum.s0);
  bytes::store_be(&out[28], 4, checksum.s1);
  return out;
}

Result<WalHeader> WalHeader::decode(ByteSpan bytes) {
  if (bytes.size() < kWalHeaderBytes) return fail(corrupt("a write-ahead log shorter than its header"));
  const auto magic = static_cast<std::uint32_t>(bytes::load_be(&bytes[0], 4));
  WalHeader h;
  if (magic == 0x377F0682u) {
    h.order = ChecksumOrder::Little;
  } else if (magic == 0x377F0683u) {
    h.order = ChecksumOrder::Big;
  } else {
    return fail(corrupt("a write-ahead log with an unrecognised magic"));
  }
  h.version = static_cast<std::uint32_t>(bytes::load_be(&bytes[4], 4));
  if (h.version != kWalVersion) return fail(corrupt("a write-ahead log of format version " + std::to_string(h.version)));
  h.page_size = static_cast<std::uint32_t>(bytes::load_be(&bytes[8], 4));
  // The size is checked before the checksum, so a header with a bad page size is refused even when
  // its checksum matches.
  QV_TRY_VOID(base::PageSize::make(h.page_size));
  h.checkpoint_sequence = static_cast<std::uint32_t>(bytes::load_be(&bytes[12], 4));
  std::copy(bytes.begin() + 16, bytes.begin() + 24, h.salt.begin());
  h.checksum.s0 = static_cast<std::uint32_t>(bytes::load_be(&bytes[24], 4));
  h.checksum.s1 = static_cast<std::uint32_t>(bytes::load_be(&bytes[28], 4));
  // Sums the raw input bytes in the order the magic named, starting from the same default seed as
  // make.
  QV_TRY(const WalChecksum computed, checksum_of(WalChecksum{}, bytes.first(24), h.order));
  if (computed != h.checksum) return fail(corrupt("a write-ahead log header whose checksum is wrong"));
  return h;
}

WalHeader WalHeader::restarted(std::array<std::uint8_t, 4> salt_word) const {
  Salt salt = this->salt;
  // The first salt word is a big-endian number and wraps from 0xFFFFFFFF to 0. Changing the salt
  // is what makes continues reject frames left in the file from before the restart.
  bytes::store_be(salt.data(), 4, static_cast<std::uint32_t>(bytes::load_be(salt.data(), 4)) + 1);
  std::copy(salt_word.begin(), salt_word.end(), salt.begin() + 4);
  return make(page_size, checkpoint_sequence + 1, salt, order);
}

Result<std::array<std::uint8_t, kFrameHeaderBytes>> FrameHeader::encode(std::uint32_t page,
                                                                        std::uint32_t database_size,
                                                                        const Salt& salt, ByteSpan image,
                                                                        WalChecksum previous, ChecksumOrder order) {
  std::array<std::uint8_t, kFrameHeaderBytes> out{};
  bytes::store_be(&out[0], 4, page);
  bytes::store_be(&out[4], 4, database_size);
  std::copy(salt.begin(), salt.end(), out.begin() + 8);
  // Only page and database size are summed from the frame header. The salt at 8..16 stays outside
  // the checksum, so continues has to compare it separately.
  QV_TRY(WalChecksum sum, checksum_of(previous, ByteSpan(out).first(8), order));
  QV_TRY(sum, checksum_of(sum, image, order));
  bytes::store_be(&out[16], 4, sum.s0);
  bytes::store_be(&out[20], 4, sum.s1);
  return out;
}

Result<FrameHeader> FrameHeader::decode(ByteSpan bytes) {
  if (bytes.size() < kFrameHeaderBytes) return fail(corrupt("a write-ahead log frame shorter than its header"));
  FrameHeader f;
  f.page = static_cast<std::uint32_t>(bytes::load_be(&bytes[0], 4));
  f.database_size = static_cast<std::uint32_t>(bytes::load_be(&bytes[4], 4));
  std::copy(bytes.begin() + 8, bytes.begin() + 16, f.salt.begin());
  f.checksum.s0 = static_cast<std::uint32_t>(bytes::load_be(&bytes[16], 4));
  f.checksum.s1 = static_cast<std::uint32_t>(bytes::load_be(&bytes[20], 4));
  return f;
}

// Tells whether a frame is the next valid link after previous. A wrong salt, page 0 or an image
// that is not whole 8-byte blocks gives false, not an error, so a scan can treat it as the end of
// the log. On true, frame.checksum is the previous value for the next frame.
bool FrameHeader::continues(const FrameHeader& frame, ByteSpan header_bytes, ByteSpan image, WalChecksum previous,
                            const Salt& expected_salt, ChecksumOrder order) {
  if (frame.salt != expected_salt || frame.page == 0 || header_bytes.size() < 8) return false;
  auto sum = checksum_of(previous, header_bytes.first(8), order);
  if (!sum) return false;
  sum = checksum_of(*sum, image, order);
  return sum && *sum == frame.checksum;
}

Result<std::uint64_t> frame_offset(std::uint32_t frame, std::uint32_t page_size) {
  if (frame == 0) return fail(corrupt("frame numbers in a write-ahead log start at one"));
  const std::uint64_t step = std::uint64_t{page_size} + kFrameHeaderBytes;
  const std::uint64_t n = std::uint64_t{frame} - 1;
  // A product too large for 64 bits gives the highest offset instead of wrapping to a low one that
  // would land on real frames. Normally, with 4096-byte pages, frame 1 is at 32 and frame 2 at 32
  // + 4120 = 4152.
  if (step != 0 && n > (~std::uint64_t{0} - kWalHeaderBytes) / step) return ~std::uint64_t{0};
  return kWalHeaderBytes + n * step;
}

}  // namespace qv::sqlite
