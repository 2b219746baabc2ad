#include "base/hash.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/crypt/kdf.h"

namespace qv {

namespace hash {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr char kHexDigits[] = "0123456789abcdef";

// A fixed-width read the compiler turns into one load and byte swap.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// One round; the caller rotates the roles of the eight working words instead
// of moving them.
inline void sha_round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                      std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t k_plus_w) {
  const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + k_plus_w;
  const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
  d += t1;
  h = t1 + t2;
}

}  // namespace

void sha256_compress(Sha256Words& state, const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t x = w[i - 15];
    const std::uint32_t y = w[i - 2];
    w[i] = w[i - 16] + (rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3)) + w[i - 7] + (rotr(y, 17) ^ rotr(y, 19) ^ (y >> 10));
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i += 8) {
    const std::uint32_t* k = kRound.data() + i;
    const std::uint32_t* m = w + i;
    sha_round(a, b, c, d, e, f, g, h, k[0] + m[0]);
    sha_round(h, a, b, c, d, e, f, g, k[1] + m[1]);
    sha_round(g, h, a, b, c, d, e, f, k[2] + m[2]);
    sha_round(f, g, h, a, b, c, d, e, k[3] + m[3]);
    sha_round(e, f, g, h, a, b, c, d, k[4] + m[4]);
    sha_round(d, e, f, g, h, a, b, c, k[5] + m[5]);
    sha_round(c, d, e, f, g, h, a, b, k[6] + m[6]);
    sha_round(b, c, d, e, f, g, h, a, k[7] + m[7]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  // The schedule is derived from the block, which may be key material.
  crypt::secure_zero(w, sizeof w);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const Sha256Digest digest = sha256(bytes);
  return to_hex(digest);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace hash

Sha256::~Sha256() { reset(); }

void Sha256::reset() {
  crypt::secure_zero(buffer_.data(), buffer_.size());
  crypt::secure_zero(state_.data(), sizeof state_);
  state_ = hash::kSha256Initial;
  buffered_ = 0;
  total_ = 0;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, hash::kSha256BlockSize - buffered_);
    std::copy_n(p, take, buffer_.data() + buffered_);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < hash::kSha256BlockSize) return;
    hash::sha256_compress(state_, buffer_.data());
    buffered_ = 0;
  }
  for (; n >= hash::kSha256BlockSize; p += hash::kSha256BlockSize, n -= hash::kSha256BlockSize) {
    hash::sha256_compress(state_, p);
  }
  std::copy_n(p, n, buffer_.data());
  buffered_ = n;
}

hash::Sha256Digest Sha256::finish() {
  const std::uint64_t bit_length = total_ * 8;
  buffer_[buffered_++] = 0x80;
  if (buffered_ > 56) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), std::uint8_t{0});
    hash::sha256_compress(state_, buffer_.data());
    buffered_ = 0;
  }
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.begin() + 56, std::uint8_t{0});
  bytes::store_be(buffer_.data() + 56, 8, bit_length);
  hash::sha256_compress(state_, buffer_.data());
  hash::Sha256Digest digest;
  for (int i = 0; i < 8; ++i) bytes::store_be(digest.data() + 4 * i, 4, state_[i]);
  reset();
  return digest;
}

std::string Sha256::hex() {
  const hash::Sha256Digest digest = finish();
  return hash::to_hex(digest);
}

}  // namespace qv
