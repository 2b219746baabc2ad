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

constexpr auto kRoundConstants = make_round_constants();

constexpr std::uint64_t rotl(std::uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// A little-endian 64-bit read: one move on a little-endian machine.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::size_t rate_for(std::size_t output_bits) {
  const std::size_t out = output_bits / 8;
  return 2 * out < kStateBytes ? kStateBytes - 2 * out : 0;
}

// One round works on 25 named lanes (row b, g, k, m, s = y 0 to 4; column
// a, e, i, o, u = x 0 to 4) held in locals: theta's column parities, then
// for each output row the five lanes that rho and pi bring to it, and chi
// over them. The rotations are the rho offsets of those lanes. Inlined into
// each kernel that compiles it.
[[gnu::always_inline]] inline void permute(std::array<std::uint64_t, 25>& lanes) {
  std::uint64_t aba = lanes[0], abe = lanes[1], abi = lanes[2], abo = lanes[3], abu = lanes[4];
  std::uint64_t aga = lanes[5], age = lanes[6], agi = lanes[7], ago = lanes[8], agu = lanes[9];
  std::uint64_t aka = lanes[10], ake = lanes[11], aki = lanes[12], ako = lanes[13], aku = lanes[14];
  std::uint64_t ama = lanes[15], ame = lanes[16], ami = lanes[17], amo = lanes[18], amu = lanes[19];
  std::uint64_t asa = lanes[20], ase = lanes[21], asi = lanes[22], aso = lanes[23], asu = lanes[24];
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t ca = aba ^ aga ^ aka ^ ama ^ asa;
    const std::uint64_t ce = abe ^ age ^ ake ^ ame ^ ase;
    const std::uint64_t ci = abi ^ agi ^ aki ^ ami ^ asi;
    const std::uint64_t co = abo ^ ago ^ ako ^ amo ^ aso;
    const std::uint64_t cu = abu ^ agu ^ aku ^ amu ^ asu;
    const std::uint64_t da = cu ^ rotl(ce, 1);
    const std::uint64_t de = ca ^ rotl(ci, 1);
    const std::uint64_t di = ce ^ rotl(co, 1);
    const std::uint64_t do_ = ci ^ rotl(cu, 1);
    const std::uint64_t du = co ^ rotl(ca, 1);
    const std::uint64_t bba = aba ^ da;
    const std::uint64_t bbe = rotl(age ^ de, 44);
    const std::uint64_t bbi = rotl(aki ^ di, 43);
    const std::uint64_t bbo = rotl(amo ^ do_, 21);
    const std::uint64_t bbu = rotl(asu ^ du, 14);
    const std::uint64_t bga = rotl(abo ^ do_, 28);
    const std::uint64_t bge = rotl(agu ^ du, 20);
    const std::uint64_t bgi = rotl(aka ^ da, 3);
    const std::uint64_t bgo = rotl(ame ^ de, 45);
    const std::uint64_t bgu = rotl(asi ^ di, 61);
    const std::uint64_t bka = rotl(abe ^ de, 1);
    const std::uint64_t bke = rotl(agi ^ di, 6);
    const std::uint64_t bki = rotl(ako ^ do_, 25);
    const std::uint64_t bko = rotl(amu ^ du, 8);
    const std::uint64_t bku = rotl(asa ^ da, 18);
    const std::uint64_t bma = rotl(abu ^ du, 27);
    const std::uint64_t bme = rotl(aga ^ da, 36);
    const std::uint64_t bmi = rotl(ake ^ de, 10);
    const std::uint64_t bmo = rotl(ami ^ di, 15);
    const std::uint64_t bmu = rotl(aso ^ do_, 56);
    const std::uint64_t bsa = rotl(abi ^ di, 62);
    const std::uint64_t bse = rotl(ago ^ do_, 55);
    const std::uint64_t bsi = rotl(aku ^ du, 39);
    const std::uint64_t bso = rotl(ama ^ da, 41);
    const std::uint64_t bsu = rotl(ase ^ de, 2);
    const std::uint64_t eba = bba ^ (~bbe & bbi) ^ kRoundConstants[round];
    const std::uint64_t ebe = bbe ^ (~bbi & bbo);
    const std::uint64_t ebi = bbi ^ (~bbo & bbu);
    const std::uint64_t ebo = bbo ^ (~bbu & bba);
    const std::uint64_t ebu = bbu ^ (~bba & bbe);
    const std::uint64_t ega = bga ^ (~bge & bgi);
    const std::uint64_t ege = bge ^ (~bgi & bgo);
    const std::uint64_t egi = bgi ^ (~bgo & bgu);
    const std::uint64_t ego = bgo ^ (~bgu & bga);
    const std::uint64_t egu = bgu ^ (~bga & bge);
    const std::uint64_t eka = bka ^ (~bke & bki);
    const std::uint64_t eke = bke ^ (~bki & bko);
    const std::uint64_t eki = bki ^ (~bko & bku);
    const std::uint64_t eko = bko ^ (~bku & bka);
    const std::uint64_t eku = bku ^ (~bka & bke);
    const std::uint64_t ema = bma ^ (~bme & bmi);
    const std::uint64_t eme = bme ^ (~bmi & bmo);
    const std::uint64_t emi = bmi ^ (~bmo & bmu);
    const std::uint64_t emo = bmo ^ (~bmu & bma);
    const std::uint64_t emu = bmu ^ (~bma & bme);
    const std::uint64_t esa = bsa ^ (~bse & bsi);
    const std::uint64_t ese = bse ^ (~bsi & bso);
    const std::uint64_t esi = bsi ^ (~bso & bsu);
    const std::uint64_t eso = bso ^ (~bsu & bsa);
    const std::uint64_t esu = bsu ^ (~bsa & bse);
    aba = eba; abe = ebe; abi = ebi; abo = ebo; abu = ebu;
    aga = ega; age = ege; agi = egi; ago = ego; agu = egu;
    aka = eka; ake = eke; aki = eki; ako = eko; aku = eku;
    ama = ema; ame = eme; ami = emi; amo = emo; amu = emu;
    asa = esa; ase = ese; asi = esi; aso = eso; asu = esu;
  }
  lanes[0] = aba; lanes[1] = abe; lanes[2] = abi; lanes[3] = abo; lanes[4] = abu;
  lanes[5] = aga; lanes[6] = age; lanes[7] = agi; lanes[8] = ago; lanes[9] = agu;
  lanes[10] = aka; lanes[11] = ake; lanes[12] = aki; lanes[13] = ako; lanes[14] = aku;
  lanes[15] = ama; lanes[16] = ame; lanes[17] = ami; lanes[18] = amo; lanes[19] = amu;
  lanes[20] = asa; lanes[21] = ase; lanes[22] = asi; lanes[23] = aso; lanes[24] = asu;
}

void permute_portable(std::array<std::uint64_t, 25>& lanes) { permute(lanes); }

#if defined(__x86_64__)
// With BMI1 each chi step is one ANDN.
__attribute__((target("bmi,bmi2"))) void permute_bmi(std::array<std::uint64_t, 25>& lanes) { permute(lanes); }
#endif

using PermuteFn = void (*)(std::array<std::uint64_t, 25>&);

PermuteFn permute_of(sha3::KeccakKernel kernel) {
#if defined(__x86_64__)
  if (kernel == sha3::KeccakKernel::Bmi) return permute_bmi;
#endif
  (void)kernel;
  return permute_portable;
}

sha3::KeccakKernel pick_kernel() {
  return cpu::features().bmi1 && cpu::features().bmi2 ? sha3::KeccakKernel::Bmi : sha3::KeccakKernel::Portable;
}

}  // namespace

namespace sha3 {

bool keccak_kernel_available(KeccakKernel kernel) {
  if (kernel == KeccakKernel::Portable) return true;
#if defined(__x86_64__)
  if (kernel == KeccakKernel::Bmi) return cpu::detected().bmi1 && cpu::detected().bmi2;
#endif
  return false;
}

KeccakKernel keccak_chosen_kernel() {
  static const KeccakKernel kernel = pick_kernel();
  return kernel;
}

void keccak_f1600(std::array<std::uint64_t, 25>& lanes) {
  static const PermuteFn fn = permute_of(keccak_chosen_kernel());
  fn(lanes);
}

void keccak_f1600_with(KeccakKernel kernel, std::array<std::uint64_t, 25>& lanes) { permute_of(kernel)(lanes); }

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
