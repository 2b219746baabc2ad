// The DEFLATE encoder (one fixed-Huffman block, greedy matching over hash
// chains with a bounded walk) and the zlib framing.

#include "base/deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "base/deflate_tables.h"
#include "base/error.h"

namespace qv::deflate {

namespace {

using namespace tables;

constexpr std::size_t kHashBits = 15;
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 258;
// The chain walk looks at no more than kMaxChain earlier positions, a
// quarter of them once a match of kGoodLength is in hand, and stops at a
// match of kNiceLength: longer searches cost more than they save.
constexpr std::size_t kMaxChain = 32;
constexpr std::size_t kGoodLength = 16;
constexpr std::size_t kNiceLength = 64;
// Positions inside a match longer than this are not entered into the chains
// (its last few are): a long match is mostly repeated text whose positions
// would only lengthen the chains of its own bytes.
constexpr std::size_t kMaxInsertLength = 32;
constexpr std::size_t kTailInserts = 4;

// Fixed literal/length code of a symbol, already bit-reversed for an
// LSB-first writer, with its length.
struct Code {
  std::uint16_t bits;
  std::uint8_t length;
};

constexpr std::array<Code, 288> make_fixed_literal_codes() {
  std::array<Code, 288> codes{};
  for (std::uint32_t s = 0; s < 288; ++s) {
    std::uint32_t code = 0;
    unsigned length = 0;
    if (s < 144) {
      code = 0x30 + s, length = 8;
    } else if (s < 256) {
      code = 0x190 + (s - 144), length = 9;
    } else if (s < 280) {
      code = s - 256, length = 7;
    } else {
      code = 0xC0 + (s - 280), length = 8;
    }
    codes[s] = Code{static_cast<std::uint16_t>(reverse_bits(code, length)), static_cast<std::uint8_t>(length)};
  }
  return codes;
}

constexpr std::array<Code, 288> kLiteralCodes = make_fixed_literal_codes();

// The bits of a match length (length code and its extra bits), LSB first,
// for every length 3 to 258.
struct LengthBits {
  std::uint32_t bits;
  std::uint8_t count;
};

constexpr std::array<LengthBits, kMaxMatch + 1> make_length_bits() {
  std::array<LengthBits, kMaxMatch + 1> out{};
  for (std::size_t c = 0; c < kLengthBase.size(); ++c) {
    const std::size_t end = c + 1 < kLengthBase.size() ? kLengthBase[c + 1] : kMaxMatch + 1;
    const Code code = kLiteralCodes[257 + c];
    for (std::size_t len = kLengthBase[c]; len < end; ++len) {
      out[len] = LengthBits{code.bits | static_cast<std::uint32_t>(len - kLengthBase[c]) << code.length,
                            static_cast<std::uint8_t>(code.length + kLengthExtra[c])};
    }
  }
  return out;
}

constexpr std::array<LengthBits, kMaxMatch + 1> kLengthBits = make_length_bits();

// Distance code of distances 1 to 256 (by distance - 1) and of larger ones
// (by (distance - 1) >> 7), as zlib tabulates them.
constexpr std::array<std::uint8_t, 512> make_distance_codes() {
  std::array<std::uint8_t, 512> out{};
  for (std::size_t c = 0; c < kDistanceBase.size(); ++c) {
    const std::size_t end = c + 1 < kDistanceBase.size() ? kDistanceBase[c + 1] : kWindow + 1;
    for (std::size_t d = kDistanceBase[c]; d < end; ++d) {
      if (d <= 256) out[d - 1] = static_cast<std::uint8_t>(c);
      else out[256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(c);
    }
  }
  return out;
}

constexpr std::array<std::uint8_t, 512> kDistanceCodes = make_distance_codes();

inline unsigned distance_code(std::size_t distance) {
  return distance <= 256 ? kDistanceCodes[distance - 1] : kDistanceCodes[256 + ((distance - 1) >> 7)];
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Writes bits least significant first into a buffer sized for the worst
// case up front, 32 bits at a time.
class BitWriter {
 public:
  // Fixed codes take at most 9 bits a byte; room for the header, the end
  // symbol and one whole-word store past the end.
  explicit BitWriter(std::size_t input_size) : out_(input_size + input_size / 8 + 16) {}

  // count <= 32.
  void put(std::uint32_t bits, unsigned count) {
    buffer_ |= static_cast<std::uint64_t>(bits) << count_;
    count_ += count;
    if (count_ >= 32) {
      const auto word = static_cast<std::uint32_t>(buffer_);
      std::memcpy(out_.data() + size_, &word, 4);  // little-endian byte order below
      if constexpr (std::endian::native == std::endian::big) {
        for (int i = 0; i < 4; ++i) out_[size_ + i] = static_cast<std::uint8_t>(word >> (8 * i));
      }
      size_ += 4;
      buffer_ >>= 32;
      count_ -= 32;
    }
  }

  // Pads the last byte with zero bits.
  std::vector<std::uint8_t> finish() && {
    for (; count_ > 0; count_ = count_ > 8 ? count_ - 8 : 0, buffer_ >>= 8) {
      out_[size_++] = static_cast<std::uint8_t>(buffer_);
    }
    out_.resize(size_);
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
  std::size_t size_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// How many leading bytes of a and b agree, up to limit; eight bytes a step.
inline std::size_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t len = 0;
  for (; len + 8 <= limit; len += 8) {
    const std::uint64_t diff = load_le64(a + len) ^ load_le64(b + len);
    if (diff != 0) return len + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// The 15-bit hash of the three bytes at p.
inline std::uint32_t hash3(std::uint32_t three_bytes) { return (three_bytes * 0x9E3779B1u) >> (32 - kHashBits); }

inline std::uint32_t three_bytes_at(const std::uint8_t* p, const std::uint8_t* end) {
  if (end - p >= 4) return load_le32(p) & 0xFFFFFFu;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// Hash chains over the last window: head[h] is the latest position with
// hash h, and previous[q % window] the position before q with q's hash.
// Positions are stored plus one, so that 0 means none; a ring entry older
// than the window is never followed, since the walk stops there.
template <class Pos>
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input) {
  const std::uint8_t* in = input.data();
  const std::uint8_t* const end = in + input.size();
  const std::size_t n = input.size();
  std::vector<Pos> head(std::size_t{1} << kHashBits, 0);
  std::vector<Pos> previous(std::min(n, kWindow), 0);
  auto insert = [&](std::size_t q) {
    const std::uint32_t h = hash3(three_bytes_at(in + q, end));
    previous[q % kWindow] = head[h];
    head[h] = static_cast<Pos>(q + 1);
  };

  BitWriter out(n);
  out.put(0b011, 3);  // final block, fixed codes
  std::size_t p = 0;
  while (p < n) {
    if (p + kMinMatch > n) {
      out.put(kLiteralCodes[in[p]].bits, kLiteralCodes[in[p]].length);
      ++p;
      continue;
    }
    const std::uint32_t h = hash3(three_bytes_at(in + p, end));
    const std::size_t limit = std::min(kMaxMatch, n - p);
    const std::size_t nice = std::min(kNiceLength, limit);
    std::size_t best_length = 0;
    std::size_t best_distance = 0;
    std::size_t walk = kMaxChain;
    for (std::size_t next = head[h]; next != 0 && walk > 0; --walk) {
      const std::size_t c = next - 1;
      if (p - c > kWindow) break;
      next = previous[c % kWindow];
      // Only a strictly longer match counts, so a candidate that differs at
      // the best length so far is passed over without a full comparison.
      if (in[c + best_length] != in[p + best_length]) continue;
      const std::size_t len = common_length(in + c, in + p, limit);
      if (len > best_length) {
        best_length = len;
        best_distance = p - c;
        if (len >= nice) break;
        if (len >= kGoodLength && walk > kMaxChain / 4) walk = kMaxChain / 4;
      }
    }
    // The match found is not necessarily of the three bytes hashed: a
    // colliding position may give a shorter one, which is no match.
    if (best_length >= kMinMatch) {
      const LengthBits& lb = kLengthBits[best_length];
      const unsigned dc = distance_code(best_distance);
      const std::uint32_t distance_bits =
          reverse_bits(dc, 5) | static_cast<std::uint32_t>(best_distance - kDistanceBase[dc]) << 5;
      out.put(lb.bits | distance_bits << lb.count, lb.count + 5u + kDistanceExtra[dc]);
      const std::size_t stop = std::min(p + best_length, n - kMinMatch + 1);
      if (best_length <= kMaxInsertLength) {
        for (std::size_t q = p; q < stop; ++q) insert(q);
      } else {
        insert(p);
        for (std::size_t q = std::max(p + 1, stop > kTailInserts ? stop - kTailInserts : 0); q < stop; ++q) insert(q);
      }
      p += best_length;
    } else {
      out.put(kLiteralCodes[in[p]].bits, kLiteralCodes[in[p]].length);
      previous[p % kWindow] = head[h];
      head[h] = static_cast<Pos>(p + 1);
      ++p;
    }
  }
  out.put(kLiteralCodes[256].bits, kLiteralCodes[256].length);
  return std::move(out).finish();
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kModulus = 65521;
  // The most bytes that can be summed before s2 could overflow 32 bits.
  constexpr std::size_t kBlock = 5552;
  std::uint32_t s1 = 1;
  std::uint32_t s2 = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), i + kBlock);
    for (; i < end; ++i) {
      s1 += bytes[i];
      s2 += s1;
    }
    s1 %= kModulus;
    s2 %= kModulus;
  }
  return s2 << 16 | s1;
}

DbError zlib_error(const char* detail) { return DbError::detailed(code::kCorrupt, detail); }

}  // namespace

std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= std::numeric_limits<std::uint32_t>::max() - 1) return encode<std::uint64_t>(bytes);
  return encode<std::uint32_t>(bytes);
}

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> body = deflate(bytes);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 6);
  out.push_back(0x78);
  out.push_back(0x9C);
  out.insert(out.end(), body.begin(), body.end());
  const std::uint32_t sum = adler32(bytes);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sum >> shift));
  return out;
}

Result<std::vector<std::uint8_t>> zlib_decompress(std::span<const std::uint8_t> bytes, std::size_t max_output) {
  if (bytes.size() < 2) return fail(zlib_error("zlib: the stream is too short to have a header"));
  if ((bytes[0] & 0x0F) != 8) return fail(zlib_error("zlib: the compression method is not deflate"));
  if ((bytes[0] * 256u + bytes[1]) % 31 != 0) return fail(zlib_error("zlib: the header check bits are wrong"));
  if (bytes[1] & 0x20) return fail(zlib_error("zlib: a preset dictionary is not supported"));
  QV_TRY(auto inflated, inflate_counted(bytes.subspan(2), max_output));
  // The checksum is the last four bytes, and they must lie after the
  // compressed data: a stream cut short of its checksum is not accepted.
  const std::size_t end = 2 + inflated.consumed;
  if (bytes.size() < end + 4) return fail(zlib_error("zlib: the checksum does not match the data"));
  const std::uint8_t* tail = bytes.data() + bytes.size() - 4;
  const std::uint32_t stored = static_cast<std::uint32_t>(tail[0]) << 24 | static_cast<std::uint32_t>(tail[1]) << 16 |
                               static_cast<std::uint32_t>(tail[2]) << 8 | tail[3];
  if (stored != adler32(inflated.bytes)) return fail(zlib_error("zlib: the checksum does not match the data"));
  return std::move(inflated.bytes);
}

}  // namespace qv::deflate
