#include "base/crypt/poly1305.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/crypt/kdf.h"

namespace qv::crypt {

namespace {

constexpr std::uint32_t kLimbMask = 0x3ffffffu;

// A fixed-width little-endian read the compiler makes one move.
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

Poly1305::Poly1305(std::span<const std::uint8_t, kPolyKeySize> key) {
  // r with its clamp: the top four bits of bytes 3, 7, 11, 15 and the bottom
  // two bits of bytes 4, 8, 12 cleared.
  const std::uint32_t t0 = le32(key.data()) & 0x0fffffffu;
  const std::uint32_t t1 = le32(key.data() + 4) & 0x0ffffffcu;
  const std::uint32_t t2 = le32(key.data() + 8) & 0x0ffffffcu;
  const std::uint32_t t3 = le32(key.data() + 12) & 0x0ffffffcu;
  r_[0] = t0 & kLimbMask;
  r_[1] = ((t0 >> 26) | (t1 << 6)) & kLimbMask;
  r_[2] = ((t1 >> 20) | (t2 << 12)) & kLimbMask;
  r_[3] = ((t2 >> 14) | (t3 << 18)) & kLimbMask;
  r_[4] = t3 >> 8;
  for (int i = 0; i < 4; ++i) s_[i] = le32(key.data() + 16 + 4 * i);
}

Poly1305::~Poly1305() { wipe(); }

void Poly1305::wipe() {
  secure_zero(r_.data(), sizeof r_);
  secure_zero(s_.data(), sizeof s_);
  secure_zero(h_.data(), sizeof h_);
  secure_zero(partial_.data(), partial_.size());
  partial_size_ = 0;
}

// h = (h + m) * r mod 2^130 - 5 for each 16-byte block m (with 2^128 added
// when high_bit is 1 << 24).
void Poly1305::blocks(const std::uint8_t* p, std::size_t count, std::uint32_t high_bit) {
  const std::uint64_t r0 = r_[0], r1 = r_[1], r2 = r_[2], r3 = r_[3], r4 = r_[4];
  const std::uint64_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
  std::uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
  for (; count > 0; --count, p += 16) {
    const std::uint32_t t0 = le32(p), t1 = le32(p + 4), t2 = le32(p + 8), t3 = le32(p + 12);
    h0 += t0 & kLimbMask;
    h1 += ((t0 >> 26) | (t1 << 6)) & kLimbMask;
    h2 += ((t1 >> 20) | (t2 << 12)) & kLimbMask;
    h3 += ((t2 >> 14) | (t3 << 18)) & kLimbMask;
    h4 += (t3 >> 8) | high_bit;

    std::uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    std::uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    std::uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    std::uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    std::uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;

    d1 += d0 >> 26;
    h0 = static_cast<std::uint32_t>(d0) & kLimbMask;
    d2 += d1 >> 26;
    h1 = static_cast<std::uint32_t>(d1) & kLimbMask;
    d3 += d2 >> 26;
    h2 = static_cast<std::uint32_t>(d2) & kLimbMask;
    d4 += d3 >> 26;
    h3 = static_cast<std::uint32_t>(d3) & kLimbMask;
    h4 = static_cast<std::uint32_t>(d4) & kLimbMask;
    h0 += static_cast<std::uint32_t>(d4 >> 26) * 5;
    h1 += h0 >> 26;
    h0 &= kLimbMask;
  }
  h_ = {h0, h1, h2, h3, h4};
}

void Poly1305::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (partial_size_ > 0) {
    const std::size_t take = std::min(n, partial_.size() - partial_size_);
    std::copy_n(p, take, partial_.data() + partial_size_);
    partial_size_ += take;
    p += take;
    n -= take;
    if (partial_size_ < partial_.size()) return;
    blocks(partial_.data(), 1, 1u << 24);
    partial_size_ = 0;
  }
  const std::size_t whole = n / 16;
  blocks(p, whole, 1u << 24);
  p += whole * 16;
  n -= whole * 16;
  std::copy_n(p, n, partial_.data());
  partial_size_ = n;
}

void Poly1305::pad_to_block() {
  if (partial_size_ == 0) return;
  std::fill(partial_.begin() + static_cast<std::ptrdiff_t>(partial_size_), partial_.end(), std::uint8_t{0});
  blocks(partial_.data(), 1, 1u << 24);
  partial_size_ = 0;
}

Tag Poly1305::finish() {
  if (partial_size_ > 0) {
    partial_[partial_size_] = 1;
    std::fill(partial_.begin() + static_cast<std::ptrdiff_t>(partial_size_) + 1, partial_.end(), std::uint8_t{0});
    blocks(partial_.data(), 1, 0);
    partial_size_ = 0;
  }

  // Full carry, then h - p computed as h + 5 - 2^130; take it when it does
  // not go negative, chosen by mask so the time does not depend on h.
  std::uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
  std::uint32_t c = h1 >> 26;
  h1 &= kLimbMask;
  h2 += c;
  c = h2 >> 26;
  h2 &= kLimbMask;
  h3 += c;
  c = h3 >> 26;
  h3 &= kLimbMask;
  h4 += c;
  c = h4 >> 26;
  h4 &= kLimbMask;
  h0 += c * 5;
  c = h0 >> 26;
  h0 &= kLimbMask;
  h1 += c;

  std::uint32_t g0 = h0 + 5;
  c = g0 >> 26;
  g0 &= kLimbMask;
  std::uint32_t g1 = h1 + c;
  c = g1 >> 26;
  g1 &= kLimbMask;
  std::uint32_t g2 = h2 + c;
  c = g2 >> 26;
  g2 &= kLimbMask;
  std::uint32_t g3 = h3 + c;
  c = g3 >> 26;
  g3 &= kLimbMask;
  const std::uint32_t g4 = h4 + c - (1u << 26);

  const std::uint32_t take_g = (g4 >> 31) - 1;  // all ones when g4 did not borrow
  h0 = (h0 & ~take_g) | (g0 & take_g);
  h1 = (h1 & ~take_g) | (g1 & take_g);
  h2 = (h2 & ~take_g) | (g2 & take_g);
  h3 = (h3 & ~take_g) | (g3 & take_g);
  h4 = (h4 & ~take_g) | (g4 & take_g);

  // h mod 2^128 as four words, plus s with carry.
  const std::uint32_t w0 = h0 | (h1 << 26);
  const std::uint32_t w1 = (h1 >> 6) | (h2 << 20);
  const std::uint32_t w2 = (h2 >> 12) | (h3 << 14);
  const std::uint32_t w3 = (h3 >> 18) | (h4 << 8);
  Tag tag;
  std::uint64_t f = std::uint64_t{w0} + s_[0];
  bytes::store_le(tag.data(), 4, f);
  f = std::uint64_t{w1} + s_[1] + (f >> 32);
  bytes::store_le(tag.data() + 4, 4, f);
  f = std::uint64_t{w2} + s_[2] + (f >> 32);
  bytes::store_le(tag.data() + 8, 4, f);
  f = std::uint64_t{w3} + s_[3] + (f >> 32);
  bytes::store_le(tag.data() + 12, 4, f);

  wipe();
  return tag;
}

namespace poly1305 {

Tag tag(std::span<const std::uint8_t, kPolyKeySize> key, std::span<const std::uint8_t> message) {
  Poly1305 mac(key);
  mac.update(message);
  return mac.finish();
}

}  // namespace poly1305

}  // namespace qv::crypt
