#pragma once
// The round constants of SHA-256, and its compression on the processor's SHA
// extensions. The three SHA
// instructions come from `Ops` (rnds2, msg1, msg2 with the operands of
// _mm_sha256rnds2_epu32, _mm_sha256msg1_epu32, _mm_sha256msg2_epu32), so the
// same data flow also runs over a software model of them, which is how it is
// checked on processors without the extensions.

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_SHA_TARGET __attribute__((target("sha,sse4.1")))
#endif

namespace qv::hash {

// The 64 round constants of SHA-256.
inline constexpr std::array<std::uint32_t, 64> kSha256Round = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

#if defined(__x86_64__)

// Folds `count` 64-byte blocks into the eight chaining words. The
// instructions keep the working words as the pairs ABEF and CDGH (A in the
// top lane); each 16-byte message group W[4g..4g+3] is extended by MSG1 three
// groups ahead and by MSG2 one group ahead of its use.
template <class Ops>
QV_SHA_TARGET void sha256_blocks_sha_extensions(std::uint32_t* state, const std::uint8_t* p, std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i badc = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, badc, 0xF0);

  for (; count > 0; --count, p += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), byte_swap);
      __m128i wk = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round.data() + 4 * g)));
      // cdgh takes ABEF after two rounds, which is CDGH after the next two.
      cdgh = Ops::rnds2(cdgh, abef, wk);
      if (g >= 3 && g <= 14) {
        // W[t-16] + s0(W[t-15]) (from MSG1) + W[t-7], then MSG2 adds s1(W[t-2]).
        __m128i& next = m[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4));
        next = Ops::msg2(next, m[g & 3]);
      }
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = Ops::rnds2(abef, cdgh, wk);
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = Ops::msg1(m[(g + 3) & 3], m[g & 3]);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

}  // namespace qv::hash
