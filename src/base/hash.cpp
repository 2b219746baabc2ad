#include "base/hash.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/crypt/kdf.h"
#include "base/sha256_extensions.h"

namespace qv {

namespace hash {
namespace {

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr char kHexDigits[] = "0123456789abcdef";

// A fixed-width read the compiler turns into one load and byte swap.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// One round; the caller rotates the roles of the eight working words instead
// of moving them. Maj(a, b, c) is ((a ^ b) & (b ^ c)) ^ b, and this round's
// a ^ b is the next round's b ^ c, so it is handed on in `b_xor_c`.
inline void sha_round(std::uint32_t a, std::uint32_t b, std::uint32_t& d, std::uint32_t e, std::uint32_t f,
                      std::uint32_t g, std::uint32_t& h, std::uint32_t& b_xor_c, std::uint32_t k_plus_w) {
  const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) | (~e & g)) + k_plus_w;
  const std::uint32_t a_xor_b = a ^ b;
  const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a_xor_b & b_xor_c) ^ b);
  b_xor_c = a_xor_b;
  d += t1;
  h = t1 + t2;
}

// The 64 rounds over the schedule w, then the addition to the chaining
// words. With kScheduleHasConstants the round constants are already added
// into w. Inlined into each kernel that compiles it, so a kernel with a wider
// instruction set gets its own code.
template <bool kScheduleHasConstants>
[[gnu::always_inline]] inline void run_rounds(Sha256Words& state, const std::uint32_t* w) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  std::uint32_t b_xor_c = b ^ c;
  for (int i = 0; i < 64; i += 8) {
    const std::uint32_t* m = w + i;
    const std::uint32_t* k = kScheduleHasConstants ? nullptr : kSha256Round.data() + i;
    auto wk = [&](int j) { return kScheduleHasConstants ? m[j] : m[j] + k[j]; };
    sha_round(a, b, d, e, f, g, h, b_xor_c, wk(0));
    sha_round(h, a, c, d, e, f, g, b_xor_c, wk(1));
    sha_round(g, h, b, c, d, e, f, b_xor_c, wk(2));
    sha_round(f, g, a, b, c, d, e, b_xor_c, wk(3));
    sha_round(e, f, h, a, b, c, d, b_xor_c, wk(4));
    sha_round(d, e, g, h, a, b, c, b_xor_c, wk(5));
    sha_round(c, d, f, g, h, a, b, b_xor_c, wk(6));
    sha_round(b, c, e, f, g, h, a, b_xor_c, wk(7));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// The portable compression of one block.
void compress_one(Sha256Words& state, const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t x = w[i - 15];
    const std::uint32_t y = w[i - 2];
    w[i] = w[i - 16] + (rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3)) + w[i - 7] + (rotr(y, 17) ^ rotr(y, 19) ^ (y >> 10));
  }
  run_rounds<false>(state, w);
  // The schedule is derived from the block, which may be key material.
  crypt::secure_zero(w, sizeof w);
}

void blocks_portable(Sha256Words& state, const std::uint8_t* p, std::size_t count) {
  for (; count > 0; --count, p += kSha256BlockSize) compress_one(state, p);
}

#if defined(__x86_64__)
// The message schedule of two blocks at once, one in each 128-bit half of
// AVX2 registers, four words a step; the rounds then run on scalar registers
// with BMI2's rotations, from the stored W + K.
#define QV_SHA_AVX2 __attribute__((target("avx2,bmi,bmi2")))

QV_SHA_AVX2 inline __m256i rotr_lanes(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

QV_SHA_AVX2 inline __m256i small_sigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr_lanes(x, 7), rotr_lanes(x, 18)), _mm256_srli_epi32(x, 3));
}

QV_SHA_AVX2 inline __m256i small_sigma1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotr_lanes(x, 17), rotr_lanes(x, 19)), _mm256_srli_epi32(x, 10));
}

// W + K of block a into wk_a and of block b into wk_b (64 words each).
QV_SHA_AVX2 void schedule_two(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t* wk_a, std::uint32_t* wk_b) {
  const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  const __m256i low_pair = _mm256_setr_epi32(-1, -1, 0, 0, -1, -1, 0, 0);
  auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m256i x[4];
  for (int g = 0; g < 16; ++g) {
    __m256i t;
    if (g < 4) {
      t = _mm256_shuffle_epi8(_mm256_set_m128i(load(b + 16 * g), load(a + 16 * g)), byte_swap);
    } else {
      // Group g from groups g-4 (x0) to g-1 (x3): W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]),
      // s1 first for the two words whose W[t-2] is in x3, then for the two that need the new ones.
      const __m256i x0 = x[g & 3], x1 = x[(g + 1) & 3], x2 = x[(g + 2) & 3], x3 = x[(g + 3) & 3];
      t = _mm256_add_epi32(_mm256_add_epi32(x0, small_sigma0(_mm256_alignr_epi8(x1, x0, 4))),
                           _mm256_alignr_epi8(x3, x2, 4));
      t = _mm256_add_epi32(t, _mm256_and_si256(small_sigma1(_mm256_shuffle_epi32(x3, 0xEE)), low_pair));
      t = _mm256_add_epi32(t, _mm256_andnot_si256(low_pair, small_sigma1(_mm256_shuffle_epi32(t, 0x44))));
    }
    x[g & 3] = t;
    const __m256i k = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round.data() + 4 * g)));
    const __m256i wk = _mm256_add_epi32(t, k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk_a + 4 * g), _mm256_castsi256_si128(wk));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk_b + 4 * g), _mm256_extracti128_si256(wk, 1));
  }
}

QV_SHA_AVX2 void rounds_bmi2(Sha256Words& state, const std::uint32_t* wk) { run_rounds<true>(state, wk); }

void blocks_avx2(Sha256Words& state, const std::uint8_t* p, std::size_t count) {
  std::uint32_t wk[2][64];
  for (; count >= 2; count -= 2, p += 2 * kSha256BlockSize) {
    schedule_two(p, p + kSha256BlockSize, wk[0], wk[1]);
    rounds_bmi2(state, wk[0]);
    rounds_bmi2(state, wk[1]);
  }
  if (count == 1) {
    schedule_two(p, p, wk[0], wk[1]);
    rounds_bmi2(state, wk[0]);
  }
  // The schedule is derived from the blocks, which may be key material.
  crypt::secure_zero(wk, sizeof wk);
}

struct ShaInstructions {
  QV_SHA_TARGET static __m128i rnds2(__m128i cdgh, __m128i abef, __m128i wk) {
    return _mm_sha256rnds2_epu32(cdgh, abef, wk);
  }
  QV_SHA_TARGET static __m128i msg1(__m128i a, __m128i b) { return _mm_sha256msg1_epu32(a, b); }
  QV_SHA_TARGET static __m128i msg2(__m128i a, __m128i b) { return _mm_sha256msg2_epu32(a, b); }
};

void blocks_sha_extensions(Sha256Words& state, const std::uint8_t* p, std::size_t count) {
  sha256_blocks_sha_extensions<ShaInstructions>(state.data(), p, count);
}
#endif

using BlocksFn = void (*)(Sha256Words&, const std::uint8_t*, std::size_t);

BlocksFn blocks_of(Sha256Kernel kernel) {
#if defined(__x86_64__)
  if (kernel == Sha256Kernel::ShaExtensions) return blocks_sha_extensions;
  if (kernel == Sha256Kernel::Avx2) return blocks_avx2;
#endif
  (void)kernel;
  return blocks_portable;
}

Sha256Kernel pick_kernel() {
  const cpu::Features& f = cpu::features();
  if (f.sha) return Sha256Kernel::ShaExtensions;
  if (f.avx2 && f.bmi1 && f.bmi2) return Sha256Kernel::Avx2;
  return Sha256Kernel::Portable;
}

BlocksFn chosen_blocks() {
  static const BlocksFn fn = blocks_of(sha256_chosen_kernel());
  return fn;
}

}  // namespace

bool sha256_kernel_available(Sha256Kernel kernel) {
  switch (kernel) {
    case Sha256Kernel::Portable: return true;
#if defined(__x86_64__)
    case Sha256Kernel::Avx2: return cpu::detected().avx2 && cpu::detected().bmi1 && cpu::detected().bmi2;
    case Sha256Kernel::ShaExtensions: return cpu::detected().sha;
#endif
    default: return false;
  }
}

Sha256Kernel sha256_chosen_kernel() {
  static const Sha256Kernel kernel = pick_kernel();
  return kernel;
}

void sha256_compress_blocks_with(Sha256Kernel kernel, Sha256Words& state, const std::uint8_t* blocks,
                                 std::size_t count) {
  blocks_of(kernel)(state, blocks, count);
}

void sha256_compress_blocks(Sha256Words& state, const std::uint8_t* blocks, std::size_t count) {
  if (count > 0) chosen_blocks()(state, blocks, count);
}

void sha256_compress(Sha256Words& state, const std::uint8_t* block) { chosen_blocks()(state, block, 1); }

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
  const std::size_t whole = n / hash::kSha256BlockSize;
  hash::sha256_compress_blocks(state_, p, whole);
  p += whole * hash::kSha256BlockSize;
  n -= whole * hash::kSha256BlockSize;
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
