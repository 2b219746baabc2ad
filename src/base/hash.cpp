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
// of moving them.
inline void sha_round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                      std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t k_plus_w) {
  const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + k_plus_w;
  const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
  d += t1;
  h = t1 + t2;
}

// The portable compression of one block. Inlined into each kernel that
// compiles it, so a kernel with a wider instruction set gets its own code.
[[gnu::always_inline]] inline void compress_one(Sha256Words& state, const std::uint8_t* block) {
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
    const std::uint32_t* k = kSha256Round.data() + i;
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

void blocks_portable(Sha256Words& state, const std::uint8_t* p, std::size_t count) {
  for (; count > 0; --count, p += kSha256BlockSize) compress_one(state, p);
}

#if defined(__x86_64__)
__attribute__((target("bmi2"))) void blocks_bmi2(Sha256Words& state, const std::uint8_t* p, std::size_t count) {
  for (; count > 0; --count, p += kSha256BlockSize) compress_one(state, p);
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
  if (kernel == Sha256Kernel::Bmi2) return blocks_bmi2;
#endif
  (void)kernel;
  return blocks_portable;
}

Sha256Kernel pick_kernel() {
  const cpu::Features& f = cpu::features();
  if (f.sha) return Sha256Kernel::ShaExtensions;
  if (f.bmi2) return Sha256Kernel::Bmi2;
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
    case Sha256Kernel::Bmi2: return cpu::detected().bmi2;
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
