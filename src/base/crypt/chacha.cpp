#include "base/crypt/chacha.h"

#include "base/crypt/kdf.h"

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

inline std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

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
  out = input;
  rounds(out, count);
  for (int i = 0; i < 16; ++i) out[i] += input[i];
}

}  // namespace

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
  State input;
  State ks;
  init_state(input, key.data());
  set_counter_nonce(input, counter, nonce.data());
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= kBlockSize; p += kBlockSize, n -= kBlockSize) {
    keystream(input, ks);
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t word = load_le32(p + 4 * i) ^ ks[i];
      store_le32(p + 4 * i, word);
    }
    ++input[12];
  }
  if (n > 0) {
    keystream(input, ks);
    Block tail;
    for (int i = 0; i < 16; ++i) store_le32(tail.data() + 4 * i, ks[i]);
    for (std::size_t i = 0; i < n; ++i) p[i] ^= tail[i];
    secure_zero(tail.data(), tail.size());
  }
  secure_zero(input.data(), sizeof input);
  secure_zero(ks.data(), sizeof ks);
}

std::array<std::uint8_t, kKeySize> hchacha20(KeyView key, std::span<const std::uint8_t, kHChaChaInputSize> input) {
  State s;
  init_state(s, key.data());
  for (int i = 0; i < 4; ++i) s[12 + i] = load_le32(input.data() + 4 * i);
  rounds(s);
  std::array<std::uint8_t, kKeySize> out;
  for (int i = 0; i < 4; ++i) {
    store_le32(out.data() + 4 * i, s[i]);
    store_le32(out.data() + 16 + 4 * i, s[12 + i]);
  }
  secure_zero(s.data(), sizeof s);
  return out;
}

}  // namespace qv::crypt::chacha
