#include "base/sha3.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/crypt/kdf.h"

namespace qv {

namespace {

constexpr std::size_t kStateBytes = 200;
constexpr int kRounds = 24;

// One output bit of the round-constant LFSR (x^8 + x^6 + x^5 + x^4 + 1).
constexpr bool round_constant_bit(int t) {
  unsigned r = 1;
  for (int i = 0; i < t % 255; ++i) {
    r <<= 1;
    if (r & 0x100u) r ^= 0x171u;
  }
  return (r & 1u) != 0;
}

constexpr std::array<std::uint64_t, kRounds> make_round_constants() {
  std::array<std::uint64_t, kRounds> rc{};
  for (int round = 0; round < kRounds; ++round) {
    for (int j = 0; j <= 6; ++j) {
      if (round_constant_bit(j + 7 * round)) rc[round] |= std::uint64_t{1} << ((1 << j) - 1);
    }
  }
  return rc;
}

// Rotation of each lane (index x + 5y) in the rho step.
constexpr std::array<int, 25> make_rotations() {
  std::array<int, 25> rot{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    rot[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const int nx = y;
    const int ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return rot;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRotations = make_rotations();

constexpr std::uint64_t rotl(std::uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// A fixed-width read the compiler turns into one load.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::size_t rate_for(std::size_t output_bits) {
  const std::size_t out = output_bits / 8;
  return 2 * out < kStateBytes ? kStateBytes - 2 * out : 0;
}

}  // namespace

namespace sha3 {

void keccak_f1600(std::array<std::uint64_t, 25>& a) {
  std::uint64_t b[25];
  std::uint64_t c[5];
  for (int round = 0; round < kRounds; ++round) {
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRotations[x + 5 * y]);
    }
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    }
    a[0] ^= kRoundConstants[round];
  }
  crypt::secure_zero(b, sizeof b);
  crypt::secure_zero(c, sizeof c);
}

std::vector<std::uint8_t> sha3(std::span<const std::uint8_t> bytes, std::size_t output_bits) {
  Sha3 h(output_bits);
  h.update(bytes);
  return h.finish();
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> digest = sha3(bytes, 256);
  std::array<std::uint8_t, 32> out;
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

}  // namespace sha3

Sha3::Sha3(std::size_t output_bits) : rate_(rate_for(output_bits)), output_size_(rate_ ? output_bits / 8 : 0) {}

Sha3::~Sha3() { reset(); }

void Sha3::reset() {
  crypt::secure_zero(pending_.data(), pending_.size());
  crypt::secure_zero(lanes_.data(), sizeof lanes_);
  pending_size_ = 0;
}

void Sha3::absorb_block(const std::uint8_t* block) {
  const std::size_t whole = rate_ / 8;
  for (std::size_t i = 0; i < whole; ++i) lanes_[i] ^= load_le64(block + 8 * i);
  // Only a non-standard size has a rate that ends inside a lane.
  if (rate_ % 8 != 0) lanes_[whole] ^= bytes::load_le(block + 8 * whole, rate_ % 8);
  sha3::keccak_f1600(lanes_);
}

void Sha3::update(std::span<const std::uint8_t> bytes) {
  if (rate_ == 0) return;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (pending_size_ > 0) {
    const std::size_t take = std::min(n, rate_ - pending_size_);
    std::copy_n(p, take, pending_.data() + pending_size_);
    pending_size_ += take;
    p += take;
    n -= take;
    if (pending_size_ < rate_) return;
    absorb_block(pending_.data());
    pending_size_ = 0;
  }
  for (; n >= rate_; p += rate_, n -= rate_) absorb_block(p);
  std::copy_n(p, n, pending_.data());
  pending_size_ = n;
}

std::vector<std::uint8_t> Sha3::finish() {
  std::vector<std::uint8_t> out(output_size_);
  if (rate_ == 0) return out;
  std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_size_), pending_.end(), std::uint8_t{0});
  pending_[pending_size_] ^= 0x06;
  pending_[rate_ - 1] ^= 0x80;
  absorb_block(pending_.data());

  std::size_t done = 0;
  std::array<std::uint8_t, kStateBytes> squeezed;
  while (true) {
    for (std::size_t i = 0; i < 25; ++i) bytes::store_le(squeezed.data() + 8 * i, 8, lanes_[i]);
    const std::size_t take = std::min(rate_, out.size() - done);
    std::copy_n(squeezed.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    if (done == out.size()) break;
    sha3::keccak_f1600(lanes_);
  }
  crypt::secure_zero(squeezed.data(), squeezed.size());
  reset();
  return out;
}

}  // namespace qv
