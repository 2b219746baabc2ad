#include "base/crypt/poly1305.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/crypt/kdf.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// h = h * r mod 2^130 - 5, partly reduced (h2 at most 4 afterwards). With
// h = h0 + h1 2^64 + h2 2^128 and r = r0 + r1 2^64, the terms at 2^128 and
// above fold down by 2^130 = 5: since the clamp makes r1 a multiple of 4,
// h1 r1 2^128 = h1 (5 r1 / 4) and h2 r1 2^192 = h2 (5 r1 / 4) 2^64 modulo p;
// s1 is 5 r1 / 4.
inline void multiply_by_r(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t r0,
                          std::uint64_t r1, std::uint64_t s1) {
  const Wide d0 = add(product(h0, r0), product(h1, s1));
  const Wide d1 = add(add(add(product(h0, r1), product(h1, r0)), h2 * s1), d0.hi);
  h2 = h2 * r0 + d1.hi;
  h0 = d0.lo;
  h1 = d1.lo;

  // Everything from 2^130 up, times 5, back into the low words.
  const std::uint64_t fold = (h2 >> 2) + (h2 & ~std::uint64_t{3});
  h2 &= 3;
  std::uint64_t c = 0;
  h0 = add_carry(h0, fold, c);
  h1 = add_carry(h1, 0, c);
  h2 += c;
}

// h mod p, for h below 2p: h - p is h + 5 - 2^130, taken when it does not go
// negative, chosen by mask so the time does not depend on h.
inline void reduce_fully(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2) {
  std::uint64_t c = 0;
  const std::uint64_t g0 = add_carry(h0, 5, c);
  const std::uint64_t g1 = add_carry(h1, 0, c);
  const std::uint64_t g2 = h2 + c;
  const std::uint64_t take_g = std::uint64_t{0} - (g2 >> 2);  // all ones when h + 5 reached 2^130
  h0 = (h0 & ~take_g) | (g0 & take_g);
  h1 = (h1 & ~take_g) | (g1 & take_g);
  h2 = (h2 & ~take_g) | (g2 & 3 & take_g);
}

#if defined(__x86_64__)
// Four blocks at a time in AVX2 registers: the accumulator is split into four
// (lane j takes blocks 4k + j), each held in five 26-bit limbs, one limb per
// register and one accumulator per 64-bit lane, so that 32 x 32-bit
// multiplications give exact 64-bit products. Each step multiplies every
// lane by r^4 and adds the next four blocks; the last step multiplies the
// lanes by r^4, r^3, r^2 and r, and their sum is the scalar accumulator.
#define QV_POLY_AVX2 __attribute__((target("avx2")))

constexpr std::uint64_t kLimb = (1u << 26) - 1;

// A fully reduced value below 2^130 in five 26-bit limbs.
struct Limbs {
  std::uint64_t v[5];
};

Limbs to_limbs(std::uint64_t h0, std::uint64_t h1, std::uint64_t h2) {
  return Limbs{{h0 & kLimb, (h0 >> 26) & kLimb, ((h0 >> 52) | (h1 << 12)) & kLimb, (h1 >> 14) & kLimb,
                (h1 >> 40) | (h2 << 24)}};
}

QV_POLY_AVX2 inline __m256i mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }

// h = h * r with r in limbs r[0..4] and s[i] = 5 r[i]; the carries leave
// every limb below 2^26 but the second and the fifth, which may exceed it by
// a little (below 2^13).
QV_POLY_AVX2 inline void multiply_lanes(__m256i* h, const __m256i* r, const __m256i* s) {
  const __m256i mask = _mm256_set1_epi64x(kLimb);
  // d[k] = sum of h[i] r[k - i], with r[k - i + 5] 2^130 = 5 r[k - i + 5] where k - i < 0.
  __m256i d[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; ++k) {
    d[k] = mul(h[0], r[k]);
#pragma GCC unroll 4
    for (int i = 1; i < 5; ++i) d[k] = _mm256_add_epi64(d[k], mul(h[i], i <= k ? r[k - i] : s[k - i + 5]));
  }
  __m256i d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4];
  // Two carry chains side by side (0 to 1 to 2 to 3, and 3 to 4 to 0 to 1).
  d1 = _mm256_add_epi64(d1, _mm256_srli_epi64(d0, 26));
  d0 = _mm256_and_si256(d0, mask);
  d4 = _mm256_add_epi64(d4, _mm256_srli_epi64(d3, 26));
  d3 = _mm256_and_si256(d3, mask);
  d2 = _mm256_add_epi64(d2, _mm256_srli_epi64(d1, 26));
  d1 = _mm256_and_si256(d1, mask);
  const __m256i over = _mm256_srli_epi64(d4, 26);  // times 2^130, which is 5
  d4 = _mm256_and_si256(d4, mask);
  d0 = _mm256_add_epi64(d0, _mm256_add_epi64(over, _mm256_slli_epi64(over, 2)));
  d3 = _mm256_add_epi64(d3, _mm256_srli_epi64(d2, 26));
  d2 = _mm256_and_si256(d2, mask);
  d1 = _mm256_add_epi64(d1, _mm256_srli_epi64(d0, 26));
  d0 = _mm256_and_si256(d0, mask);
  d4 = _mm256_add_epi64(d4, _mm256_srli_epi64(d3, 26));
  d3 = _mm256_and_si256(d3, mask);
  h[0] = d0, h[1] = d1, h[2] = d2, h[3] = d3, h[4] = d4;
}

// Adds four 16-byte blocks (with the 2^128 bit) at p to the lanes.
QV_POLY_AVX2 inline void add_blocks(__m256i* h, const std::uint8_t* p) {
  const __m256i mask = _mm256_set1_epi64x(kLimb);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));       // blocks 0, 1
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));  // blocks 2, 3
  // Low and high 64-bit halves of blocks 0 to 3, in lane order.
  const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
  const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
  h[0] = _mm256_add_epi64(h[0], _mm256_and_si256(lo, mask));
  h[1] = _mm256_add_epi64(h[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
  h[2] = _mm256_add_epi64(
      h[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
  h[3] = _mm256_add_epi64(h[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
  h[4] = _mm256_add_epi64(h[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24)));
}

// Folds 4 * groups blocks (each with the 2^128 bit) into h, as the scalar
// loop would. groups >= 1.
QV_POLY_AVX2 void blocks_avx2(std::uint64_t* acc, std::uint64_t r0, std::uint64_t r1, const std::uint8_t* p,
                              std::size_t groups) {
  // r, r^2, r^3, r^4, fully reduced, in limbs.
  const std::uint64_t s1 = r1 + (r1 >> 2);
  Limbs powers[4];
  std::uint64_t x0 = r0, x1 = r1, x2 = 0;
  powers[0] = to_limbs(x0, x1, x2);
  for (int k = 1; k < 4; ++k) {
    multiply_by_r(x0, x1, x2, r0, r1, s1);
    std::uint64_t f0 = x0, f1 = x1, f2 = x2;
    reduce_fully(f0, f1, f2);
    powers[k] = to_limbs(f0, f1, f2);
  }
  __m256i r4[5], s4[5];
  for (int i = 0; i < 5; ++i) {
    r4[i] = _mm256_set1_epi64x(static_cast<long long>(powers[3].v[i]));
    s4[i] = _mm256_set1_epi64x(static_cast<long long>(5 * powers[3].v[i]));
  }

  std::uint64_t h0 = acc[0], h1 = acc[1], h2 = acc[2];
  reduce_fully(h0, h1, h2);
  const Limbs start = to_limbs(h0, h1, h2);
  __m256i h[5];
  for (int i = 0; i < 5; ++i) h[i] = _mm256_setr_epi64x(static_cast<long long>(start.v[i]), 0, 0, 0);
  add_blocks(h, p);
  for (std::size_t k = 1; k < groups; ++k) {
    multiply_lanes(h, r4, s4);
    add_blocks(h, p + 64 * k);
  }

  // Lane j times r^(4 - j), then the lanes summed.
  __m256i rf[5], sf[5];
  for (int i = 0; i < 5; ++i) {
    const auto v = [&](int power) { return static_cast<long long>(powers[power].v[i]); };
    rf[i] = _mm256_setr_epi64x(v(3), v(2), v(1), v(0));
    sf[i] = _mm256_setr_epi64x(5 * v(3), 5 * v(2), 5 * v(1), 5 * v(0));
  }
  multiply_lanes(h, rf, sf);
  std::uint64_t limb[5];
  for (int i = 0; i < 5; ++i) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), h[i]);
    limb[i] = lanes[0] + lanes[1] + lanes[2] + lanes[3];  // each below 2^29
  }
  // Back to base 2^64: the sum of limb[i] 2^(26 i), limb 2 straddling the
  // two words, then the part from 2^130 up folded down.
  std::uint64_t c0 = 0, c1 = 0, c2 = 0;
  h0 = add_carry(limb[0], limb[1] << 26, c0);
  h0 = add_carry(h0, limb[2] << 52, c1);
  h1 = (limb[2] >> 12) + (limb[3] << 14) + c0 + c1;  // below 2^43: no carry
  h1 = add_carry(h1, limb[4] << 40, c2);
  h2 = (limb[4] >> 24) + c2;
  const std::uint64_t fold = (h2 >> 2) + (h2 & ~std::uint64_t{3});
  h2 &= 3;
  std::uint64_t c = 0;
  h0 = add_carry(h0, fold, c);
  h1 = add_carry(h1, 0, c);
  acc[0] = h0, acc[1] = h1, acc[2] = h2 + c;
  secure_zero(powers, sizeof powers);
}
#endif

}  // namespace

Poly1305::Poly1305(std::span<const std::uint8_t, kPolyKeySize> key)
    : Poly1305(key, poly1305::chosen_kernel()) {}

Poly1305::Poly1305(std::span<const std::uint8_t, kPolyKeySize> key, Poly1305Kernel kernel) : kernel_(kernel) {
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
// when high_bit is 1), reduced only partly; finish() reduces fully. Runs of
// at least kVectorBlocks full blocks go four at a time through the AVX2 code
// where the kernel allows.
void Poly1305::blocks(const std::uint8_t* p, std::size_t count, std::uint64_t high_bit) {
  const std::uint64_t r0 = r_[0], r1 = r_[1];
#if defined(__x86_64__)
  if (kernel_ == Poly1305Kernel::Avx2 && high_bit == 1 && count >= kVectorBlocks) {
    const std::size_t groups = count / 4;
    blocks_avx2(h_.data(), r0, r1, p, groups);
    p += 64 * groups;
    count -= 4 * groups;
  }
#endif
  const std::uint64_t s1 = r1 + (r1 >> 2);
  std::uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
  for (; count > 0; --count, p += 16) {
    std::uint64_t c = 0;
    h0 = add_carry(h0, le64(p), c);
    h1 = add_carry(h1, le64(p + 8), c);
    h2 += c + high_bit;
    multiply_by_r(h0, h1, h2, r0, r1, s1);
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

  std::uint64_t h0 = h_[0], h1 = h_[1], h2 = h_[2];
  reduce_fully(h0, h1, h2);

  // h mod 2^128 plus s.
  Tag tag;
  std::uint64_t c = 0;
  h0 = add_carry(h0, s_[0], c);
  h1 = add_carry(h1, s_[1], c);
  bytes::store_le(tag.data(), 8, h0);
  bytes::store_le(tag.data() + 8, 8, h1);

  wipe();
  return tag;
}

namespace poly1305 {

bool kernel_available(Poly1305Kernel kernel) {
  if (kernel == Poly1305Kernel::Portable) return true;
#if defined(__x86_64__)
  if (kernel == Poly1305Kernel::Avx2) return cpu::detected().avx2;
#endif
  return false;
}

Poly1305Kernel chosen_kernel() {
  static const Poly1305Kernel kernel = cpu::features().avx2 ? Poly1305Kernel::Avx2 : Poly1305Kernel::Portable;
  return kernel;
}

Tag tag_with(Poly1305Kernel kernel, std::span<const std::uint8_t, kPolyKeySize> key,
             std::span<const std::uint8_t> message) {
  Poly1305 mac(key, kernel);
  mac.update(message);
  return mac.finish();
}

Tag tag(std::span<const std::uint8_t, kPolyKeySize> key, std::span<const std::uint8_t> message) {
  Poly1305 mac(key);
  mac.update(message);
  return mac.finish();
}

}  // namespace poly1305

}  // namespace qv::crypt
