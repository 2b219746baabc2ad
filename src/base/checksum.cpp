#include "base/checksum.h"

#include <array>
#include <cstddef>

#include "base/error.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_CRC_CARRYLESS 1
#endif

namespace qv {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;
// Below this length one slice-by-8 loop runs; from it on, four lanes.
constexpr std::size_t kLaneThreshold = 4096;
// From this length on, carry-less multiplication where the processor has it.
constexpr std::size_t kCarrylessThreshold = 64;

using SliceTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr SliceTables make_slice_tables() {
  SliceTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][n] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr SliceTables kTables = make_slice_tables();

// Product of two polynomials modulo the CRC polynomial, in the reflected
// representation where bit 31 holds the coefficient of x^0.
constexpr std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  while (a != 0) {
    if (a & 0x80000000u) product ^= b;
    a <<= 1;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;  // b times x
  }
  return product;
}

// kPowers[k] is x^(2^k) modulo the polynomial; enough entries for any 64-bit
// byte count (8 · length needs exponents up to 2^66).
constexpr std::array<std::uint32_t, 67> make_powers() {
  std::array<std::uint32_t, 67> p{};
  p[0] = 0x40000000u;  // x^1
  for (std::size_t k = 1; k < p.size(); ++k) p[k] = multiply_mod(p[k - 1], p[k - 1]);
  return p;
}

constexpr std::array<std::uint32_t, 67> kPowers = make_powers();

// x^(8 · length) modulo the polynomial, by square-and-multiply over kPowers.
std::uint32_t byte_shift_operator(std::uint64_t length) {
  std::uint32_t result = 0x80000000u;  // x^0
  for (std::size_t k = 3; length != 0; ++k, length >>= 1) {
    if (length & 1) result = multiply_mod(kPowers[k], result);
  }
  return result;
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Folds eight bytes into a (non-inverted) register.
inline std::uint32_t step8(std::uint32_t reg, const std::uint8_t* p) {
  const std::uint32_t lo = reg ^ load_le32(p);
  const std::uint32_t hi = load_le32(p + 4);
  return kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
         kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
         kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
}

// Runs a register over a byte range: eight bytes a step, then one at a time.
std::uint32_t run_register(std::uint32_t reg, const std::uint8_t* p, std::size_t length) {
  for (; length >= 8; length -= 8, p += 8) reg = step8(reg, p);
  for (; length > 0; --length, ++p) reg = kTables[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
  return reg;
}

// The CRC-32 of a long input from four lanes advanced together, then joined.
std::uint32_t crc32_lanes(std::uint32_t previous, const std::uint8_t* p, std::size_t length) {
  const std::size_t lane = (length / 4) & ~static_cast<std::size_t>(7);
  const std::uint8_t* p1 = p;
  const std::uint8_t* p2 = p + lane;
  const std::uint8_t* p3 = p + 2 * lane;
  const std::uint8_t* p4 = p + 3 * lane;
  std::uint32_t r1 = 0xFFFFFFFFu, r2 = 0xFFFFFFFFu, r3 = 0xFFFFFFFFu, r4 = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < lane; i += 8) {
    r1 = step8(r1, p1 + i);
    r2 = step8(r2, p2 + i);
    r3 = step8(r3, p3 + i);
    r4 = step8(r4, p4 + i);
  }
  const std::size_t last = length - 3 * lane;
  r4 = run_register(r4, p4 + lane, last - lane);

  const std::uint32_t by_lane = byte_shift_operator(lane);
  std::uint32_t crc = multiply_mod(by_lane, previous) ^ ~r1;
  crc = multiply_mod(by_lane, crc) ^ ~r2;
  crc = multiply_mod(by_lane, crc) ^ ~r3;
  return multiply_mod(byte_shift_operator(last), crc) ^ ~r4;
}

#if QV_CRC_CARRYLESS
// 128-bit lanes folded forward with carry-less multiplication, 64 bytes a
// step, then 16; the folded value is a 16-byte message whose CRC (from a zero
// register) equals the CRC of everything folded, so the table loop finishes
// it and the tail. The constants are x^(512±32) and x^(128±32) modulo the
// polynomial in the reflected form. Needs at least 64 bytes.
#define QV_CARRYLESS_TARGET __attribute__((target("pclmul,sse4.1")))

QV_CARRYLESS_TARGET inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

QV_CARRYLESS_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

QV_CARRYLESS_TARGET std::uint32_t run_register_carryless(std::uint32_t reg, const std::uint8_t* p,
                                                         std::size_t length) {
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  length -= 64;
  const __m128i by_512 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  for (; length >= 64; length -= 64, p += 64) {
    x1 = _mm_xor_si128(fold(x1, by_512), load(p));
    x2 = _mm_xor_si128(fold(x2, by_512), load(p + 16));
    x3 = _mm_xor_si128(fold(x3, by_512), load(p + 32));
    x4 = _mm_xor_si128(fold(x4, by_512), load(p + 48));
  }
  const __m128i by_128 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  x1 = _mm_xor_si128(fold(x1, by_128), x2);
  x1 = _mm_xor_si128(fold(x1, by_128), x3);
  x1 = _mm_xor_si128(fold(x1, by_128), x4);
  for (; length >= 16; length -= 16, p += 16) x1 = _mm_xor_si128(fold(x1, by_128), load(p));
  alignas(16) std::uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), x1);
  return run_register(run_register(0, folded, sizeof folded), p, length);
}

bool has_carryless_multiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

namespace checksum {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_continue(0, bytes); }

std::uint32_t crc32_continue(std::uint32_t previous, std::span<const std::uint8_t> bytes) {
#if QV_CRC_CARRYLESS
  if (bytes.size() >= kCarrylessThreshold && has_carryless_multiply()) {
    return ~run_register_carryless(~previous, bytes.data(), bytes.size());
  }
#endif
  return crc32_continue_portable(previous, bytes);
}

std::uint32_t crc32_continue_portable(std::uint32_t previous, std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kLaneThreshold) return crc32_lanes(previous, bytes.data(), bytes.size());
  return ~run_register(~previous, bytes.data(), bytes.size());
}

}  // namespace checksum

Result<WalChecksum> WalChecksum::extended(std::uint32_t s0, std::uint32_t s1, std::span<const std::uint8_t> bytes,
                                          bool little_endian) {
  if (bytes.size() % 8 != 0) {
    return fail(DbError::detailed(code::kCorrupt, "WAL checksum input is not a whole number of 8-byte blocks"));
  }
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint32_t x0, x1;
    if (little_endian) {
      x0 = load_le32(p + i);
      x1 = load_le32(p + i + 4);
    } else {
      x0 = static_cast<std::uint32_t>(p[i]) << 24 | static_cast<std::uint32_t>(p[i + 1]) << 16 |
           static_cast<std::uint32_t>(p[i + 2]) << 8 | p[i + 3];
      x1 = static_cast<std::uint32_t>(p[i + 4]) << 24 | static_cast<std::uint32_t>(p[i + 5]) << 16 |
           static_cast<std::uint32_t>(p[i + 6]) << 8 | p[i + 7];
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  return WalChecksum{s0, s1};
}

Result<void> WalChecksum::update(std::span<const std::uint8_t> bytes, bool little_endian) {
  QV_TRY(*this, extended(s0, s1, bytes, little_endian));
  return {};
}

}  // namespace qv
