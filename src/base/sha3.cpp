/*
 * Computes SHA-3 digests with a sponge over the Keccak-f[1600] permutation. Sha3 XORs the message
 * into 25 lanes one rate-sized block at a time, permuting after each block; finish pads the last
 * block and reads the digest out of the lanes. The permutation is written once and compiled as a
 * portable kernel and, on x86-64, a BMI one, with the choice made once per process. update may be
 * called any number of times before finish, which leaves the object ready for a new message.
 */
#include "base/sha3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/cpu.h"
#include "base/crypt/kdf.h"

namespace qv {

namespace {

constexpr std::size_t kStateBytes = 200;
constexpr int kRounds = 24;

// One output bit of the round-constant LFSR (x^8 + x^6 + x^5 + x^4 + 1).
constexpr bool round_constant_bit(int t) {
  // 0x171 holds the polynomial's bits with x^8 included, so the XOR also clears the bit that left
  // the low byte. At t = 8 the register reaches 0x100 and becomes 0x71, whose low bit is 1. The
  // sequence repeats every 255 steps, hence the modulo.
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
      // Only bits 0, 1, 3, 7, 15, 31 and 63 of a constant can be set. In round 0 the register is 1
      // << j, whose low bit is set for j = 0 alone, so that constant is 1.
      if (round_constant_bit(j + 7 * round)) rc[round] |= std::uint64_t{1} << ((1 << j) - 1);
    }
  }
  return rc;
}

// Evaluated at compile time, so the bit-by-bit generator costs nothing at run time.
constexpr auto kRoundConstants = make_round_constants();

// Shifting a 64-bit value by 64 is undefined, so n = 0 needs its own case.
constexpr std::uint64_t rotl(std::uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// A little-endian 64-bit read: one move on a little-endian machine.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  // memcpy permits any alignment, which matters because absorb_block may point straight into the
  // caller's input.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::size_t rate_for(std::size_t output_bits) {
  const std::size_t out = output_bits / 8;
  // The capacity is twice the digest size and the rate is what remains: 256 bits give 200 - 64 =
  // 136 bytes. A digest of 100 bytes or more leaves no rate, and 0 marks that size as unsupported.
  return 2 * out < kStateBytes ? kStateBytes - 2 * out : 0;
}

// One round from the lanes named A.. into those named E..: theta's column
// parities, then for each output row the five lanes that rho and pi bring to
// it (rotated by their rho offsets) and chi over them; iota on the first
// lane. Lanes are named by row b, g, k, m, s (y 0 to 4) and column a, e, i,
// o, u (x 0 to 4); lane x + 5y of the state array. A macro, so that the lanes
// stay in locals and two rounds a step need no copies.
#define QV_KECCAK_ROUND(A, E, round_constant)                         \
  do {                                                                \
    const std::uint64_t ca = A##ba ^ A##ga ^ A##ka ^ A##ma ^ A##sa;   \
    const std::uint64_t ce = A##be ^ A##ge ^ A##ke ^ A##me ^ A##se;   \
    const std::uint64_t ci = A##bi ^ A##gi ^ A##ki ^ A##mi ^ A##si;   \
    const std::uint64_t co = A##bo ^ A##go ^ A##ko ^ A##mo ^ A##so;   \
    const std::uint64_t cu = A##bu ^ A##gu ^ A##ku ^ A##mu ^ A##su;   \
    const std::uint64_t d_a = cu ^ rotl(ce, 1);                       \
    const std::uint64_t d_e = ca ^ rotl(ci, 1);                       \
    const std::uint64_t d_i = ce ^ rotl(co, 1);                       \
    const std::uint64_t d_o = ci ^ rotl(cu, 1);                       \
    const std::uint64_t d_u = co ^ rotl(ca, 1);                       \
    const std::uint64_t ba = A##ba ^ d_a;                             \
    const std::uint64_t be = rotl(A##ge ^ d_e, 44);                   \
    const std::uint64_t bi = rotl(A##ki ^ d_i, 43);                   \
    const std::uint64_t bo = rotl(A##mo ^ d_o, 21);                   \
    const std::uint64_t bu = rotl(A##su ^ d_u, 14);                   \
    E##ba = ba ^ (~be & bi) ^ (round_constant);                       \
    E##be = be ^ (~bi & bo);                                          \
    E##bi = bi ^ (~bo & bu);                                          \
    E##bo = bo ^ (~bu & ba);                                          \
    E##bu = bu ^ (~ba & be);                                          \
    const std::uint64_t ga = rotl(A##bo ^ d_o, 28);                   \
    const std::uint64_t ge = rotl(A##gu ^ d_u, 20);                   \
    const std::uint64_t gi = rotl(A##ka ^ d_a, 3);                    \
    const std::uint64_t go = rotl(A##me ^ d_e, 45);                   \
    const std::uint64_t gu = rotl(A##si ^ d_i, 61);                   \
    E##ga = ga ^ (~ge & gi);                                          \
    E##ge = ge ^ (~gi & go);                                          \
    E##gi = gi ^ (~go & gu);                                          \
    E##go = go ^ (~gu & ga);                                          \
    E##gu = gu ^ (~ga & ge);                                          \
    const std::uint64_t ka = rotl(A##be ^ d_e, 1);                    \
    const std::uint64_t ke = rotl(A##gi ^ d_i, 6);                    \
    const std::uint64_t ki = rotl(A##ko ^ d_o, 25);                   \
    const std::uint64_t ko = rotl(A##mu ^ d_u, 8);                    \
    const std::uint64_t ku = rotl(A##sa ^ d_a, 18);                   \
    E##ka = ka ^ (~ke & ki);                                          \
    E##ke = ke ^ (~ki & ko);                                          \
    E##ki = ki ^ (~ko & ku);                                          \
    E##ko = ko ^ (~ku & ka);                                          \
    E##ku = ku ^ (~ka & ke);                                          \
    const std::uint64_t ma = rotl(A##bu ^ d_u, 27);                   \
    const std::uint64_t me = rotl(A##ga ^ d_a, 36);                   \
    const std::uint64_t mi = rotl(A##ke ^ d_e, 10);                   \
    const std::uint64_t mo = rotl(A##mi ^ d_i, 15);                   \
    const std::uint64_t mu = rotl(A##so ^ d_o, 56);                   \
    E##ma = ma ^ (~me & mi);                                          \
    E##me = me ^ (~mi & mo);                                          \
    E##mi = mi ^ (~mo & mu);                                          \
    E##mo = mo ^ (~mu & ma);                                          \
    E##mu = mu ^ (~ma & me);                                          \
    const std::uint64_t sa = rotl(A##bi ^ d_i, 62);                   \
    const std::uint64_t se = rotl(A##go ^ d_o, 55);                   \
    const std::uint64_t si = rotl(A##ku ^ d_u, 39);                   \
    const std::uint64_t so = rotl(A##ma ^ d_a, 41);                   \
    const std::uint64_t su = rotl(A##se ^ d_e, 2);                    \
    E##sa = sa ^ (~se & si);                                          \
    E##se = se ^ (~si & so);                                          \
    E##si = si ^ (~so & su);                                          \
    E##so = so ^ (~su & sa);                                          \
    E##su = su ^ (~sa & se);                                          \
  } while (0)

// Inlined into each kernel that compiles it.
[[gnu::always_inline]] inline void permute(std::array<std::uint64_t, 25>& lanes) {
  // The local names are fixed by the macro's token pasting: passing a makes A##ba into aba, and
  // passing e makes it eba.
  std::uint64_t aba = lanes[0], abe = lanes[1], abi = lanes[2], abo = lanes[3], abu = lanes[4];
  std::uint64_t aga = lanes[5], age = lanes[6], agi = lanes[7], ago = lanes[8], agu = lanes[9];
  std::uint64_t aka = lanes[10], ake = lanes[11], aki = lanes[12], ako = lanes[13], aku = lanes[14];
  std::uint64_t ama = lanes[15], ame = lanes[16], ami = lanes[17], amo = lanes[18], amu = lanes[19];
  std::uint64_t asa = lanes[20], ase = lanes[21], asi = lanes[22], aso = lanes[23], asu = lanes[24];
  std::uint64_t eba, ebe, ebi, ebo, ebu;
  std::uint64_t ega, ege, egi, ego, egu;
  std::uint64_t eka, eke, eki, eko, eku;
  std::uint64_t ema, eme, emi, emo, emu;
  std::uint64_t esa, ese, esi, eso, esu;
  // The first round of a pair writes the e lanes and the second writes back into the a lanes, so
  // the result ends in the a lanes. This needs an even kRounds.
  for (int round = 0; round < kRounds; round += 2) {
    QV_KECCAK_ROUND(a, e, kRoundConstants[round]);
    QV_KECCAK_ROUND(e, a, kRoundConstants[round + 1]);
  }
  lanes[0] = aba; lanes[1] = abe; lanes[2] = abi; lanes[3] = abo; lanes[4] = abu;
  lanes[5] = aga; lanes[6] = age; lanes[7] = agi; lanes[8] = ago; lanes[9] = agu;
  lanes[10] = aka; lanes[11] = ake; lanes[12] = aki; lanes[13] = ako; lanes[14] = aku;
  lanes[15] = ama; lanes[16] = ame; lanes[17] = ami; lanes[18] = amo; lanes[19] = amu;
  lanes[20] = asa; lanes[21] = ase; lanes[22] = asi; lanes[23] = aso; lanes[24] = asu;
}
#undef QV_KECCAK_ROUND

// Built for the baseline instruction set. Forced inlining of permute gives each kernel its own
// copy of the body, compiled for that kernel's target.
void permute_portable(std::array<std::uint64_t, 25>& lanes) { permute(lanes); }

#if defined(__x86_64__)
// With BMI1 each chi step is one ANDN.
__attribute__((target("bmi,bmi2"))) void permute_bmi(std::array<std::uint64_t, 25>& lanes) { permute(lanes); }
#endif

using PermuteFn = void (*)(std::array<std::uint64_t, 25>&);

// Does not test the processor. Except on x86-64, every kernel maps to the portable one.
PermuteFn permute_of(sha3::KeccakKernel kernel) {
#if defined(__x86_64__)
  if (kernel == sha3::KeccakKernel::Bmi) return permute_bmi;
#endif
  (void)kernel;
  return permute_portable;
}

sha3::KeccakKernel pick_kernel() {
  // Both flags are required because permute_bmi is compiled for both extensions.
  return cpu::features().bmi1 && cpu::features().bmi2 ? sha3::KeccakKernel::Bmi : sha3::KeccakKernel::Portable;
}

}  // namespace

namespace sha3 {

// Tells whether a kernel can run here, not whether it is the one in use: Portable is available
// even when Bmi is chosen.
bool keccak_kernel_available(KeccakKernel kernel) {
  if (kernel == KeccakKernel::Portable) return true;
#if defined(__x86_64__)
  if (kernel == KeccakKernel::Bmi) return cpu::detected().bmi1 && cpu::detected().bmi2;
#endif
  return false;
}

KeccakKernel keccak_chosen_kernel() {
  // The static is initialized once, also under concurrent first calls, so the choice cannot change
  // later.
  static const KeccakKernel kernel = pick_kernel();
  return kernel;
}

void keccak_f1600(std::array<std::uint64_t, 25>& lanes) {
  // Caches the function pointer, so later calls skip the kernel lookup.
  static const PermuteFn fn = permute_of(keccak_chosen_kernel());
  fn(lanes);
}

// Ask keccak_kernel_available first: the Bmi kernel on a processor without those extensions would
// run instructions it does not have.
void keccak_f1600_with(KeccakKernel kernel, std::array<std::uint64_t, 25>& lanes) { permute_of(kernel)(lanes); }

std::vector<std::uint8_t> sha3(std::span<const std::uint8_t> bytes, std::size_t output_bits) {
  Sha3 h(output_bits);
  h.update(bytes);
  return h.finish();
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> digest = sha3(bytes, 256);
  std::array<std::uint8_t, 32> out;
  // A 256-bit request yields exactly 32 bytes, so the copy fills the array.
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

}  // namespace sha3

// output_size_ is derived from rate_, so rate_ has to be the member initialized first. With an
// unsupported size both are 0 and the digest comes out empty.
Sha3::Sha3(std::size_t output_bits) : rate_(rate_for(output_bits)), output_size_(rate_ ? output_bits / 8 : 0) {}

Sha3::~Sha3() { reset(); }

// Wipes message bytes and state. The zeroed lanes are also the starting state of a new message, so
// finish relies on this for reuse.
void Sha3::reset() {
  crypt::secure_zero(pending_.data(), pending_.size());
  crypt::secure_zero(lanes_.data(), sizeof lanes_);
  pending_size_ = 0;
}

void Sha3::absorb_block(const std::uint8_t* block) {
  const std::size_t whole = rate_ / 8;
  // Only the rate part of the state takes input, 17 of the 25 lanes for SHA3-256. The remaining
  // lanes change through the permutation alone.
  for (std::size_t i = 0; i < whole; ++i) lanes_[i] ^= load_le64(block + 8 * i);
  // Only a non-standard size has a rate that ends inside a lane.
  if (rate_ % 8 != 0) lanes_[whole] ^= bytes::load_le(block + 8 * whole, rate_ % 8);
  sha3::keccak_f1600(lanes_);
}

void Sha3::update(std::span<const std::uint8_t> bytes) {
  // Besides ignoring the input, this keeps a zero rate out of the block loop below, which would
  // never end.
  if (rate_ == 0) return;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (pending_size_ > 0) {
    // Tops up the buffered block first to keep the bytes in order. At rate 136 with 100 pending
    // and 50 new bytes, 36 complete the block and 14 stay for later.
    const std::size_t take = std::min(n, rate_ - pending_size_);
    std::copy_n(p, take, pending_.data() + pending_size_);
    pending_size_ += take;
    p += take;
    n -= take;
    // The input is used up here, so n is 0. Going on would set pending_size_ to 0 and lose the
    // buffered bytes.
    if (pending_size_ < rate_) return;
    absorb_block(pending_.data());
    pending_size_ = 0;
  }
  // Full blocks are absorbed straight from the input without passing through pending_. The loop
  // leaves n below the rate, so pending_ has room for at least one padding byte in finish.
  for (; n >= rate_; p += rate_, n -= rate_) absorb_block(p);
  std::copy_n(p, n, pending_.data());
  pending_size_ = n;
}

std::vector<std::uint8_t> Sha3::finish() {
  std::vector<std::uint8_t> out(output_size_);
  if (rate_ == 0) return out;
  // Clears what earlier, longer contents left behind the pending bytes; it would otherwise enter
  // the digest.
  std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(pending_size_), pending_.end(), std::uint8_t{0});
  // 0x06 joins SHA-3's domain bits to the first padding bit, and 0x80 is the closing bit. When
  // just one byte is free, both fall on it, and XOR combines them into 0x86.
  pending_[pending_size_] ^= 0x06;
  pending_[rate_ - 1] ^= 0x80;
  // Runs for an empty message too, as a block of padding alone.
  absorb_block(pending_.data());

  std::size_t done = 0;
  std::array<std::uint8_t, kStateBytes> squeezed;
  while (true) {
    for (std::size_t i = 0; i < 25; ++i) bytes::store_le(squeezed.data() + 8 * i, 8, lanes_[i]);
    // A standard digest fits in one pass, such as 64 bytes at rate 72. A 536-bit one has a rate of
    // 66, so it takes 66 bytes, permutes, then takes 1.
    const std::size_t take = std::min(rate_, out.size() - done);
    std::copy_n(squeezed.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    // Leaving before the permutation saves a run whose output nobody would read.
    if (done == out.size()) break;
    sha3::keccak_f1600(lanes_);
  }
  // The buffer holds all 200 bytes of state, more than the digest reveals, so it is wiped as well.
  crypt::secure_zero(squeezed.data(), squeezed.size());
  // Has to follow the squeezing, since it clears the lanes the digest is read from.
  reset();
  return out;
}

}  // namespace qv
