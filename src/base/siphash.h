#pragma once
// SipHash (Aumasson and Bernstein): a 64-bit hash of a byte string under a
// 128-bit key, with the rounds per 8-byte block and the closing rounds as
// parameters. SipHash-1-3 keys the engine's hash tables and the parser's name
// index; SipHash-2-4 is the published standard form.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qv::hash {

// The two 64-bit key words, k0 then k1 (the first and last 8 bytes of the
// 16-byte key, each read little-endian).
using SipKeys = std::array<std::uint64_t, 2>;

// A message fed in pieces: write any number of times, then finish. Pieces
// concatenate, so the split never changes the result.
template <int BlockRounds, int FinalRounds>
class BasicSipHasher {
  static_assert(BlockRounds > 0 && FinalRounds > 0);

 public:
  explicit constexpr BasicSipHasher(const SipKeys& keys)
      : v0_(keys[0] ^ 0x736f6d6570736575ULL),
        v1_(keys[1] ^ 0x646f72616e646f6dULL),
        v2_(keys[0] ^ 0x6c7967656e657261ULL),
        v3_(keys[1] ^ 0x7465646279746573ULL) {}

  void write(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    length_ += n;
    if (pending_ != 0) {
      while (n > 0 && pending_ < 8) {
        tail_ |= std::uint64_t{*p++} << (8 * pending_++);
        --n;
      }
      if (pending_ < 8) return;
      block(tail_);
      tail_ = 0;
      pending_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) block(load_le(p));
    for (std::size_t i = 0; i < n; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
    pending_ = static_cast<unsigned>(n);
  }
  void write(std::string_view bytes) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The value's 8 little-endian bytes.
  void write_u64(std::uint64_t value) {
    if (pending_ == 0) {
      length_ += 8;
      block(value);
      return;
    }
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write(std::span<const std::uint8_t>(bytes, 8));
  }

  // The hash of everything written so far; the hasher itself is unchanged.
  std::uint64_t finish() const {
    BasicSipHasher s = *this;
    s.block((length_ << 56) | tail_);
    s.v2_ ^= 0xFF;
    for (int i = 0; i < FinalRounds; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void block(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < BlockRounds; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // the bytes of an unfinished block, little-endian
  unsigned pending_ = 0;       // how many of them, 0 to 7
  std::uint64_t length_ = 0;   // bytes written; only its low byte reaches the hash
};

using SipHasher = BasicSipHasher<1, 3>;
using SipHasher24 = BasicSipHasher<2, 4>;

template <int BlockRounds, int FinalRounds>
std::uint64_t siphash(const SipKeys& keys, std::string_view bytes) {
  BasicSipHasher<BlockRounds, FinalRounds> h(keys);
  h.write(bytes);
  return h.finish();
}

inline std::uint64_t siphash13(const SipKeys& keys, std::string_view bytes) { return siphash<1, 3>(keys, bytes); }
inline std::uint64_t siphash24(const SipKeys& keys, std::string_view bytes) { return siphash<2, 4>(keys, bytes); }

}  // namespace qv::hash
