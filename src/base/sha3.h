#pragma once
// SHA-3 (Keccak-f[1600] sponge with the 0x06 domain byte), one-shot and
// incremental, at the standard output sizes 224, 256, 384 and 512 bits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// Incremental SHA-3. The rate is 200 - 2 * (output bytes): 144, 136, 104 and
// 72 bytes for the four standard sizes. Sizes of 800 bits or more leave no
// rate; such an object ignores its input and gives an empty digest.
class Sha3 {
 public:
  explicit Sha3(std::size_t output_bits);
  Sha3(const Sha3&) = default;
  Sha3& operator=(const Sha3&) = default;
  ~Sha3();

  // Absorbs every full rate-sized block and keeps the rest pending.
  void update(std::span<const std::uint8_t> bytes);

  // Pads the pending bytes, absorbs them and squeezes output_bits / 8 bytes;
  // the object is wiped and fresh again afterwards.
  std::vector<std::uint8_t> finish();

  std::size_t rate() const { return rate_; }
  std::size_t output_size() const { return output_size_; }

 private:
  void absorb_block(const std::uint8_t* block);
  void reset();

  std::array<std::uint8_t, 200> pending_{};  // input not yet absorbed, fewer than rate_ bytes
  std::size_t pending_size_ = 0;
  std::array<std::uint64_t, 25> lanes_{};
  std::size_t rate_ = 0;
  std::size_t output_size_ = 0;
};

namespace sha3 {

// The SHA-3 digest of `output_bits` bits (one of 224, 256, 384, 512) as
// output_bits / 8 bytes.
std::vector<std::uint8_t> sha3(std::span<const std::uint8_t> bytes, std::size_t output_bits);

// The 32-byte SHA3-256 digest.
std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> bytes);

// Keccak-f[1600]: 24 rounds over the 25 lanes (lane x + 5y at index x + 5y).
void keccak_f1600(std::array<std::uint64_t, 25>& lanes);

// The ways the permutation can run: the portable code, or the same code
// compiled for BMI1 and BMI2 (ANDN, RORX). Both give the same lanes.
enum class KeccakKernel : std::uint8_t { Portable = 0, Bmi = 1 };

// Whether this processor can run the kernel (Portable always can); the
// environment switch of base/cpu.h is not consulted.
bool keccak_kernel_available(KeccakKernel kernel);

// The kernel keccak_f1600 uses, chosen once from cpu::features().
KeccakKernel keccak_chosen_kernel();

// keccak_f1600 through the given kernel, which must be available.
void keccak_f1600_with(KeccakKernel kernel, std::array<std::uint64_t, 25>& lanes);

}  // namespace sha3

}  // namespace qv
