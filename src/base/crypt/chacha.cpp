/*
 * Generates ChaCha20 keystream and XORs it into buffers sixteen, eight or one block at a time. A
 * call loads constant, key, counter and nonce into a sixteen-word State, and stream_with passes it
 * to one of three stream functions. These advance word 12 past the blocks they use, so each can
 * hand its remainder to the next narrower one: AVX-512 to AVX2 to portable. The single-block
 * function and HChaCha20 run the same scalar rounds directly. State arrays hold the key, so they
 * are wiped before their owner returns.
 */
#include "base/crypt/chacha.h"

#include <cstring>

#include "base/cpu.h"
#include "base/crypt/kdf.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Other targets leave this undefined, which the #if tests below read as 0, so they build the
// portable code alone.
#define QV_CHACHA_VECTORS 1
#endif

namespace qv::crypt::chacha {

namespace {

using State = std::array<std::uint32_t, 16>;

// "expand 32-byte k" as four little-endian words.
constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Fixed-width little-endian words; the compiler makes each one move.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// n must be 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Each line uses the result of the one before, so the order is fixed. The four indices must
// differ.
inline void quarter(State& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

void rounds(State& s, unsigned count = kCipherRounds) {
  // One pass is two rounds, first down the four columns and then along the four diagonals, so 20
  // rounds take 10 passes. An odd count is rounded down.
  for (unsigned i = 0; i < count / 2; ++i) {
    quarter(s, 0, 4, 8, 12);
    quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14);
    quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15);
    quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13);
    quarter(s, 3, 4, 9, 14);
  }
}

// Words 0-3 the constant, 4-11 the key; the caller sets 12-15.
void init_state(State& s, const std::uint8_t* key) {
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key + 4 * i);
}

void set_counter_nonce(State& s, std::uint32_t counter, const std::uint8_t* nonce) {
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = load_le32(nonce + 4 * i);
}

// The keystream block of `input` (whose counter is set) into `out` words.
void keystream(const State& input, State& out, unsigned count = kCipherRounds) {
  // input and out must be distinct objects, because the addition after the rounds needs the
  // original words. That addition is what stops the rounds from being run backwards from the
  // output to the key.
  out = input;
  rounds(out, count);
  for (int i = 0; i < 16; ++i) out[i] += input[i];
}

// XORs n bytes at p with the stream of `input` from its counter on, block by
// block; the counter in `input` moves past the blocks used.
void stream_portable(State& input, std::uint8_t* p, std::size_t n) {
  State ks;
  for (; n >= kBlockSize; p += kBlockSize, n -= kBlockSize) {
    keystream(input, ks);
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t word = load_le32(p + 4 * i) ^ ks[i];
      store_le32(p + 4 * i, word);
    }
    // Word 12 wraps to 0 on overflow with no carry into the nonce in word 13; the vector code's
    // 32-bit lanes wrap the same way.
    ++input[12];
  }
  // The unused end of the last block is dropped and the counter still moves past it, so only the
  // final piece of a stream may have a length that is not a multiple of 64. For 100 bytes, one
  // full block and 36 bytes of a second are used, and the counter rises by 2.
  if (n > 0) {
    keystream(input, ks);
    ++input[12];
    Block tail;
    for (int i = 0; i < 16; ++i) store_le32(tail.data() + 4 * i, ks[i]);
    for (std::size_t i = 0; i < n; ++i) p[i] ^= tail[i];
    secure_zero(tail.data(), tail.size());
  }
  secure_zero(ks.data(), sizeof ks);
}

#if QV_CHACHA_VECTORS
// The vector kernels hold one state word of every block in a register
// (word i of block j in lane j), run the rounds on all blocks at once, then
// transpose the words back into consecutive 64-byte blocks.
#define QV_AVX2 __attribute__((target("avx2")))
// The attribute lets a function use these instructions whatever the flags for the rest of the
// build. Calling one on a processor without them faults, so the kernel must be checked first.
#define QV_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw")))

constexpr std::size_t kAvx2Blocks = 8;
constexpr std::size_t kAvx512Blocks = 16;
// A remainder this short runs through the portable code rather than a whole
// vector of blocks.
constexpr std::size_t kShortTail = 2 * kBlockSize;

// AVX2 has no 32-bit rotate, so this takes two shifts and an OR. Rotations by 16 and 8 move whole
// bytes and use a single shuffle in quarter_avx2 instead.
QV_AVX2 inline __m256i rotl_avx2(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

QV_AVX2 inline void quarter_avx2(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i rot16, __m256i rot8) {
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
  c = _mm256_add_epi32(c, d);
  b = rotl_avx2(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
  c = _mm256_add_epi32(c, d);
  b = rotl_avx2(_mm256_xor_si256(b, c), 7);
}

// The loads and stores accept any alignment. src and dst may be the same address, as the stream
// functions use them, because the load comes before the store.
QV_AVX2 inline void xor_store_avx2(const std::uint8_t* src, std::uint8_t* dst, __m256i ks) {
  const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_xor_si256(data, ks));
}

// dst = src XOR eight keystream blocks from block `counter` (512 bytes).
QV_AVX2 void blocks_avx2(const State& in, std::uint32_t counter, const std::uint8_t* src, std::uint8_t* dst) {
  // Each entry names the source byte for that position. A little-endian word b0 b1 b2 b3 becomes
  // b2 b3 b0 b1 under rot16 and b3 b0 b1 b2 under rot8, which are left rotations by 16 and 8. The
  // pattern is written twice because the shuffle works within each 128-bit half.
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                         2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,  //
                                        3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  __m256i x[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(in[i]));
  // Lane j works on block counter + j; the other fifteen words are the same in all lanes. The
  // start comes from the argument, and in[12] plays no part in the result.
  const __m256i counters =
      _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  x[12] = counters;
  for (int round = 0; round < 10; ++round) {
    quarter_avx2(x[0], x[4], x[8], x[12], rot16, rot8);
    quarter_avx2(x[1], x[5], x[9], x[13], rot16, rot8);
    quarter_avx2(x[2], x[6], x[10], x[14], rot16, rot8);
    quarter_avx2(x[3], x[7], x[11], x[15], rot16, rot8);
    quarter_avx2(x[0], x[5], x[10], x[15], rot16, rot8);
    quarter_avx2(x[1], x[6], x[11], x[12], rot16, rot8);
    quarter_avx2(x[2], x[7], x[8], x[13], rot16, rot8);
    quarter_avx2(x[3], x[4], x[9], x[14], rot16, rot8);
  }
  // x has been overwritten by the rounds, so the input words are broadcast again for the final
  // addition. Word 12 needs the per-lane counters; adding in[12] to every lane would spoil all
  // blocks but the first.
  for (int i = 0; i < 16; ++i) {
    x[i] = _mm256_add_epi32(x[i], i == 12 ? counters : _mm256_set1_epi32(static_cast<int>(in[i])));
  }
  // y[4q + k] holds words 4q to 4q+3 of block k (low half) and k + 4 (high half).
  __m256i y[16];
  // Two levels of interleaving turn four registers of one word each into registers of four
  // consecutive words. For q = 0, t0 begins with words 0 and 1 of block 0, t2 with words 2 and 3,
  // and their low 64-bit halves join into words 0 to 3. Unpacking stays inside each 128-bit half,
  // which is why blocks 4 to 7 end up in the high halves.
  for (int q = 0; q < 4; ++q) {
    const __m256i t0 = _mm256_unpacklo_epi32(x[4 * q], x[4 * q + 1]);
    const __m256i t1 = _mm256_unpackhi_epi32(x[4 * q], x[4 * q + 1]);
    const __m256i t2 = _mm256_unpacklo_epi32(x[4 * q + 2], x[4 * q + 3]);
    const __m256i t3 = _mm256_unpackhi_epi32(x[4 * q + 2], x[4 * q + 3]);
    y[4 * q] = _mm256_unpacklo_epi64(t0, t2);
    y[4 * q + 1] = _mm256_unpackhi_epi64(t0, t2);
    y[4 * q + 2] = _mm256_unpacklo_epi64(t1, t3);
    y[4 * q + 3] = _mm256_unpackhi_epi64(t1, t3);
  }
  // Selector 0x20 joins the two low halves and 0x31 the two high ones. With k = 1, block 1 goes to
  // bytes 64 to 127 and block 5 to bytes 320 to 383.
  for (int k = 0; k < 4; ++k) {
    const std::size_t low = 64 * static_cast<std::size_t>(k), high = low + 256;
    xor_store_avx2(src + low, dst + low, _mm256_permute2x128_si256(y[k], y[4 + k], 0x20));
    xor_store_avx2(src + low + 32, dst + low + 32, _mm256_permute2x128_si256(y[8 + k], y[12 + k], 0x20));
    xor_store_avx2(src + high, dst + high, _mm256_permute2x128_si256(y[k], y[4 + k], 0x31));
    xor_store_avx2(src + high + 32, dst + high + 32, _mm256_permute2x128_si256(y[8 + k], y[12 + k], 0x31));
  }
}

// GCC 12's _mm512_rol_epi32, _mm512_unpackhi_epi64 and _mm512_shuffle_i32x4
// pass an undefined vector that -Wuninitialized (and -Wmaybe-uninitialized,
// in the ThreadSanitizer build's inlining) reports; it is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// AVX-512 has a rotate instruction for 32-bit lanes, so no shuffle masks are passed in.
QV_AVX512 inline void quarter_avx512(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = _mm512_add_epi32(a, b);
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
  c = _mm512_add_epi32(c, d);
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
  a = _mm512_add_epi32(a, b);
  d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
  c = _mm512_add_epi32(c, d);
  b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

QV_AVX512 inline void xor_store_avx512(const std::uint8_t* src, std::uint8_t* dst, __m512i ks) {
  _mm512_storeu_si512(dst, _mm512_xor_si512(_mm512_loadu_si512(src), ks));
}

// dst = src XOR sixteen keystream blocks from block `counter` (1024 bytes).
QV_AVX512 void blocks_avx512(const State& in, std::uint32_t counter, const std::uint8_t* src, std::uint8_t* dst) {
  __m512i x[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(in[i]));
  const __m512i counters = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)),
                                            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  x[12] = counters;
  for (int round = 0; round < 10; ++round) {
    quarter_avx512(x[0], x[4], x[8], x[12]);
    quarter_avx512(x[1], x[5], x[9], x[13]);
    quarter_avx512(x[2], x[6], x[10], x[14]);
    quarter_avx512(x[3], x[7], x[11], x[15]);
    quarter_avx512(x[0], x[5], x[10], x[15]);
    quarter_avx512(x[1], x[6], x[11], x[12]);
    quarter_avx512(x[2], x[7], x[8], x[13]);
    quarter_avx512(x[3], x[4], x[9], x[14]);
  }
  // As in the AVX2 code, word 12 gets back its per-lane counters and the other words their
  // broadcast input.
  for (int i = 0; i < 16; ++i) {
    x[i] = _mm512_add_epi32(x[i], i == 12 ? counters : _mm512_set1_epi32(static_cast<int>(in[i])));
  }
  // y[4q + k] holds words 4q to 4q+3 of blocks k, k + 4, k + 8, k + 12 in its four 128-bit lanes.
  __m512i y[16];
  for (int q = 0; q < 4; ++q) {
    const __m512i t0 = _mm512_unpacklo_epi32(x[4 * q], x[4 * q + 1]);
    const __m512i t1 = _mm512_unpackhi_epi32(x[4 * q], x[4 * q + 1]);
    const __m512i t2 = _mm512_unpacklo_epi32(x[4 * q + 2], x[4 * q + 3]);
    const __m512i t3 = _mm512_unpackhi_epi32(x[4 * q + 2], x[4 * q + 3]);
    y[4 * q] = _mm512_unpacklo_epi64(t0, t2);
    y[4 * q + 1] = _mm512_unpackhi_epi64(t0, t2);
    y[4 * q + 2] = _mm512_unpacklo_epi64(t1, t3);
    y[4 * q + 3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int k = 0; k < 4; ++k) {
    const __m512i a = _mm512_shuffle_i32x4(y[k], y[4 + k], 0x88);  // lanes 0 and 2 of words 0-3, 4-7
    const __m512i b = _mm512_shuffle_i32x4(y[k], y[4 + k], 0xdd);  // lanes 1 and 3
    const __m512i c = _mm512_shuffle_i32x4(y[8 + k], y[12 + k], 0x88);
    const __m512i d = _mm512_shuffle_i32x4(y[8 + k], y[12 + k], 0xdd);
    const std::size_t at = 64 * static_cast<std::size_t>(k);  // blocks k, k + 4, k + 8, k + 12
    // a and c hold blocks k and k + 8, b and d blocks k + 4 and k + 12, so selecting lanes 0 and 2
    // (0x88) or 1 and 3 (0xdd) again leaves one whole block per register. With k = 2, blocks 2, 6,
    // 10 and 14 go to offsets 128, 384, 640 and 896.
    xor_store_avx512(src + at, dst + at, _mm512_shuffle_i32x4(a, c, 0x88));
    xor_store_avx512(src + at + 256, dst + at + 256, _mm512_shuffle_i32x4(b, d, 0x88));
    xor_store_avx512(src + at + 512, dst + at + 512, _mm512_shuffle_i32x4(a, c, 0xdd));
    xor_store_avx512(src + at + 768, dst + at + 768, _mm512_shuffle_i32x4(b, d, 0xdd));
  }
}

#pragma GCC diagnostic pop

// The stream over whole vectors of blocks, then the remainder: a short one
// block by block, a longer one through one more vector of blocks computed
// into a scratch buffer.
void stream_avx2(State& input, std::uint8_t* p, std::size_t n) {
  constexpr std::size_t kBytes = kAvx2Blocks * kBlockSize;
  for (; n >= kBytes; p += kBytes, n -= kBytes) {
    blocks_avx2(input, input[12], p, p);
    input[12] += static_cast<std::uint32_t>(kAvx2Blocks);
  }
  // This also ends the call when nothing is left, as the portable code does nothing for n = 0.
  if (n <= kShortTail) return stream_portable(input, p, n);
  // The kernel reads and writes all 512 bytes, so the remainder cannot be processed in the
  // caller's buffer without running past its end. For n = 200, 200 bytes are copied in and back
  // and the counter rises by (200 + 63) / 64 = 4.
  alignas(32) std::uint8_t scratch[kBytes] = {};
  std::memcpy(scratch, p, n);
  blocks_avx2(input, input[12], scratch, scratch);
  std::memcpy(p, scratch, n);
  input[12] += static_cast<std::uint32_t>((n + kBlockSize - 1) / kBlockSize);
  // Past the first n bytes the scratch buffer was zero, so after the XOR it holds bare keystream.
  secure_zero(scratch, sizeof scratch);
}

void stream_avx512(State& input, std::uint8_t* p, std::size_t n) {
  constexpr std::size_t kBytes = kAvx512Blocks * kBlockSize;
  for (; n >= kBytes; p += kBytes, n -= kBytes) {
    blocks_avx512(input, input[12], p, p);
    input[12] += static_cast<std::uint32_t>(kAvx512Blocks);
  }
  // Fewer than 1024 bytes remain. Going on to AVX2 code is valid because read_features sets avx512
  // only together with avx2.
  stream_avx2(input, p, n);
}
#endif

void stream_with(Kernel kernel, State& input, std::uint8_t* p, std::size_t n) {
#if QV_CHACHA_VECTORS
  if (kernel == Kernel::Avx512) return stream_avx512(input, p, n);
  if (kernel == Kernel::Avx2) return stream_avx2(input, p, n);
#endif
  (void)kernel;
  stream_portable(input, p, n);
}

Kernel pick_kernel() {
  const cpu::Features& f = cpu::features();
#if QV_CHACHA_VECTORS
  // The widest kernel is tested first, since a processor with avx512 set also has avx2 set.
  if (f.avx512) return Kernel::Avx512;
  if (f.avx2) return Kernel::Avx2;
#endif
  (void)f;
  return Kernel::Portable;
}

}  // namespace

bool kernel_available(Kernel kernel) {
  switch (kernel) {
    case Kernel::Portable: return true;
#if QV_CHACHA_VECTORS
    case Kernel::Avx2: return cpu::detected().avx2;
    case Kernel::Avx512: return cpu::detected().avx512;
#endif
    // A build without the vector code lands here for Avx2 and Avx512, as does any value outside
    // the enumeration.
    default: return false;
  }
}

Kernel chosen_kernel() {
  static const Kernel kernel = pick_kernel();
  return kernel;
}

Block block(KeyView key, std::uint32_t counter, NonceView nonce, unsigned rounds) {
  State input;
  State ks;
  init_state(input, key.data());
  set_counter_nonce(input, counter, nonce.data());
  keystream(input, ks, rounds);
  Block out;
  for (int i = 0; i < 16; ++i) store_le32(out.data() + 4 * i, ks[i]);
  secure_zero(input.data(), sizeof input);
  secure_zero(ks.data(), sizeof ks);
  return out;
}

void apply(KeyView key, std::uint32_t counter, NonceView nonce, std::span<std::uint8_t> data) {
  apply_with(chosen_kernel(), key, counter, nonce, data);
}

void apply_with(Kernel kernel, KeyView key, std::uint32_t counter, NonceView nonce, std::span<std::uint8_t> data) {
  State input;
  init_state(input, key.data());
  set_counter_nonce(input, counter, nonce.data());
  stream_with(kernel, input, data.data(), data.size());
  secure_zero(input.data(), sizeof input);
}

std::array<std::uint8_t, kKeySize> hchacha20(KeyView key, std::span<const std::uint8_t, kHChaChaInputSize> input) {
  State s;
  init_state(s, key.data());
  // The 16-byte input fills the words that otherwise hold counter and nonce.
  for (int i = 0; i < 4; ++i) s[12 + i] = load_le32(input.data() + 4 * i);
  rounds(s);
  std::array<std::uint8_t, kKeySize> out;
  // Words 0 to 3 become bytes 0 to 15 and words 12 to 15 become bytes 16 to 31. These positions
  // started as the constant and the input, not the key, which is why the final addition can be
  // left out.
  for (int i = 0; i < 4; ++i) {
    store_le32(out.data() + 4 * i, s[i]);
    store_le32(out.data() + 16 + 4 * i, s[12 + i]);
  }
  secure_zero(s.data(), sizeof s);
  return out;
}

}  // namespace qv::crypt::chacha
