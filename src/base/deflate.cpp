// The DEFLATE encoder (one fixed-Huffman block, greedy hash-chain matching)
// and the zlib framing.

#include "base/deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "base/deflate_tables.h"
#include "base/error.h"

namespace qv::deflate {

namespace {

using namespace tables;

constexpr std::size_t kHashEntries = 1u << 15;
constexpr std::size_t kMaxChain = 32;
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 258;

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


// Length code index (0 to 28, for symbols 257 to 285) of each match length.
constexpr std::array<std::uint8_t, kMaxMatch + 1> make_length_index() {
  std::array<std::uint8_t, kMaxMatch + 1> index{};
  for (std::size_t c = 0; c < kLengthBase.size(); ++c) {
    const std::size_t end = c + 1 < kLengthBase.size() ? kLengthBase[c + 1] : kMaxMatch + 1;
    for (std::size_t len = kLengthBase[c]; len < end; ++len) index[len] = static_cast<std::uint8_t>(c);
  }
  return index;
}

constexpr std::array<std::uint8_t, kMaxMatch + 1> kLengthIndex = make_length_index();

unsigned distance_index(std::size_t distance) {
  unsigned c = 0;
  while (c + 1 < kDistanceBase.size() && kDistanceBase[c + 1] <= distance) ++c;
  return c;
}

// Writes bits least significant first.
class BitWriter {
 public:
  explicit BitWriter(std::size_t expected) { out_.reserve(expected); }

  void put(std::uint32_t bits, unsigned count) {
    buffer_ |= static_cast<std::uint64_t>(bits) << count_;
    count_ += count;
    while (count_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(buffer_));
      buffer_ >>= 8;
      count_ -= 8;
    }
  }

  // Pads the last byte with zero bits.
  std::vector<std::uint8_t> finish() && {
    if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(buffer_));
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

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

inline std::uint32_t hash3(const std::uint8_t* p) {
  const std::uint32_t h = (p[0] * 0x9E3779B1u) ^ (p[1] * 0x85EBCA6Bu) ^ (p[2] * 0xC2B2AE35u);
  return h >> 17;
}

// Position entries are 32-bit; inputs too long for them use 64-bit entries.
template <class Pos>
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input) {
  constexpr Pos kNone = std::numeric_limits<Pos>::max();
  const std::uint8_t* in = input.data();
  const std::size_t n = input.size();
  std::vector<Pos> head(kHashEntries, kNone);
  std::vector<Pos> chain(n, kNone);
  auto insert = [&](std::size_t q) {
    const std::uint32_t h = hash3(in + q);
    chain[q] = head[h];
    head[h] = static_cast<Pos>(q);
  };

  BitWriter out(n + n / 8 + 16);
  out.put(0b011, 3);  // final block, fixed codes
  std::size_t p = 0;
  while (p < n) {
    if (p + kMinMatch > n) {
      out.put(kLiteralCodes[in[p]].bits, kLiteralCodes[in[p]].length);
      ++p;
      continue;
    }
    const std::size_t limit = std::min(kMaxMatch, n - p);
    std::size_t best_length = 0;
    std::size_t best_distance = 0;
    Pos candidate = head[hash3(in + p)];
    for (std::size_t walked = 0; walked < kMaxChain && candidate != kNone; ++walked) {
      const std::size_t c = candidate;
      if (c >= p || p - c > kWindow) break;
      // Only a strictly longer match counts, so a candidate that differs at
      // the best length so far is passed over without a full comparison.
      if (best_length == 0 || in[c + best_length] == in[p + best_length]) {
        const std::size_t len = common_length(in + c, in + p, limit);
        if (len > best_length) {
          best_length = len;
          best_distance = p - c;
          if (len == limit) break;  // 258 bytes, or the rest of the input: nothing can be longer
        }
      }
      candidate = chain[c];
    }

    if (best_length >= kMinMatch) {
      const unsigned li = kLengthIndex[best_length];
      const Code& lc = kLiteralCodes[257 + li];
      out.put(lc.bits, lc.length);
      out.put(static_cast<std::uint32_t>(best_length - kLengthBase[li]), kLengthExtra[li]);
      const unsigned di = distance_index(best_distance);
      out.put(reverse_bits(di, 5), 5);
      out.put(static_cast<std::uint32_t>(best_distance - kDistanceBase[di]), kDistanceExtra[di]);
      for (std::size_t q = p; q < p + best_length && q + kMinMatch <= n; ++q) insert(q);
      p += best_length;
    } else {
      out.put(kLiteralCodes[in[p]].bits, kLiteralCodes[in[p]].length);
      insert(p);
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
  if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) return encode<std::uint64_t>(bytes);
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
