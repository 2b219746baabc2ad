#include "base/crypt/poly1305.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/crypt/kdf.h"

namespace qv::crypt {

namespace {

#if !defined(__SIZEOF_INT128__)
#error "Poly1305 needs a 128-bit integer type for its 64-bit limbs"
#endif
using U128 = unsigned __int128;

// A little-endian 64-bit read: one move on a little-endian machine.
inline std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// A 128-bit sum in two words. Spelled with explicit carries: GCC turns
// additions of widened 64-bit values into stores and loads.
struct Wide {
  std::uint64_t lo;
  std::uint64_t hi;
};

inline Wide product(std::uint64_t a, std::uint64_t b) {
  const U128 p = static_cast<U128>(a) * b;
  return Wide{static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p >> 64)};
}

inline Wide add(Wide a, Wide b) {
  std::uint64_t lo;
  const std::uint64_t carry = __builtin_add_overflow(a.lo, b.lo, &lo);
  return Wide{lo, a.hi + b.hi + carry};
}

inline Wide add(Wide a, std::uint64_t b) {
  std::uint64_t lo;
  const std::uint64_t carry = __builtin_add_overflow(a.lo, b, &lo);
  return Wide{lo, a.hi + carry};
}

// a + b + carry (0 or 1), with the carry out left in `carry`.
inline std::uint64_t add_carry(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
  std::uint64_t sum;
  std::uint64_t out = __builtin_add_overflow(a, b, &sum);
  out |= __builtin_add_overflow(sum, carry, &sum);
  carry = out;
  return sum;
}

}  // namespace

Poly1305::Poly1305(std::span<const std::uint8_t, kPolyKeySize> key) {
  // r with its clamp: the top four bits of bytes 3, 7, 11, 15 and the bottom
  // two bits of bytes 4, 8, 12 cleared.
  r_[0] = le64(key.data()) & 0x0ffffffc0fffffffull;
  r_[1] = le64(key.data() + 8) & 0x0ffffffc0ffffffcull;
  s_[0] = le64(key.data() + 16);
  s_[1] = le64(key.data() + 24);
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
// when high_bit is 1). With h = h0 + h1 2^64 + h2 2^128 and r = r0 + r1 2^64,
// the terms at 2^128 and above fold down by 2^130 = 5: since the clamp makes
// r1 a multiple of 4, h1 r1 2^128 = h1 (5 r1 / 4) and h2 r1 2^192 =
// h2 (5 r1 / 4) 2^64 modulo p. The product is then reduced only partly
// (h2 below 8); finish() reduces fully.
void Poly1305::blocks(const std::uint8_t* p, std::size_t count, std::uint64_t high_bit) {
  const std::uint64_t r0 = r_[0], r1 = r_[1];
  const std::uint64_t s1 = r1 + (r1 >> 2);
  std::uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
  for (; count > 0; --count, p += 16) {
    std::uint64_t c = 0;
    h0 = add_carry(h0, le64(p), c);
    h1 = add_carry(h1, le64(p + 8), c);
    h2 += c + high_bit;

    const Wide d0 = add(product(h0, r0), product(h1, s1));
    const Wide d1 = add(add(add(product(h0, r1), product(h1, r0)), h2 * s1), d0.hi);
    h2 = h2 * r0 + d1.hi;
    h0 = d0.lo;
    h1 = d1.lo;

    // Everything from 2^130 up, times 5, back into the low words.
    const std::uint64_t fold = (h2 >> 2) + (h2 & ~std::uint64_t{3});
    h2 &= 3;
    c = 0;
    h0 = add_carry(h0, fold, c);
    h1 = add_carry(h1, 0, c);
    h2 += c;
  }
  h_ = {h0, h1, h2};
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
    blocks(partial_.data(), 1, 1);
    partial_size_ = 0;
  }
  const std::size_t whole = n / 16;
  blocks(p, whole, 1);
  p += whole * 16;
  n -= whole * 16;
  std::copy_n(p, n, partial_.data());
  partial_size_ = n;
}

void Poly1305::pad_to_block() {
  if (partial_size_ == 0) return;
  std::fill(partial_.begin() + static_cast<std::ptrdiff_t>(partial_size_), partial_.end(), std::uint8_t{0});
  blocks(partial_.data(), 1, 1);
  partial_size_ = 0;
}

Tag Poly1305::finish() {
  if (partial_size_ > 0) {
    partial_[partial_size_] = 1;
    std::fill(partial_.begin() + static_cast<std::ptrdiff_t>(partial_size_) + 1, partial_.end(), std::uint8_t{0});
    blocks(partial_.data(), 1, 0);
    partial_size_ = 0;
  }

  // h is below 2p; h - p is h + 5 - 2^130, taken when it does not go
  // negative, chosen by mask so the time does not depend on h.
  std::uint64_t h0 = h_[0], h1 = h_[1];
  std::uint64_t c = 0;
  const std::uint64_t g0 = add_carry(h0, 5, c);
  const std::uint64_t g1 = add_carry(h1, 0, c);
  const std::uint64_t g2 = h_[2] + c;
  const std::uint64_t take_g = std::uint64_t{0} - (g2 >> 2);  // all ones when h + 5 reached 2^130
  h0 = (h0 & ~take_g) | (g0 & take_g);
  h1 = (h1 & ~take_g) | (g1 & take_g);

  // h mod 2^128 plus s.
  Tag tag;
  c = 0;
  h0 = add_carry(h0, s_[0], c);
  h1 = add_carry(h1, s_[1], c);
  bytes::store_le(tag.data(), 8, h0);
  bytes::store_le(tag.data() + 8, 8, h1);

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
