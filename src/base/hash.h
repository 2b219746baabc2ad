#pragma once
// SHA-256, one-shot and incremental, and the lower-case hexadecimal form of
// digests. HMAC and PBKDF2 on top of it live in base/crypt/kdf.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qv {

namespace hash {

inline constexpr std::size_t kSha256DigestSize = 32;
inline constexpr std::size_t kSha256BlockSize = 64;

using Sha256Digest = std::array<std::uint8_t, kSha256DigestSize>;
using Sha256Words = std::array<std::uint32_t, 8>;

// The chaining words a fresh SHA-256 starts from.
inline constexpr Sha256Words kSha256Initial = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                               0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// The compression function: folds one 64-byte block into the chaining words.
// Exposed for callers that keep precomputed states (PBKDF2's key pads).
void sha256_compress(Sha256Words& state, const std::uint8_t* block);

// Folds `count` consecutive 64-byte blocks into the chaining words.
void sha256_compress_blocks(Sha256Words& state, const std::uint8_t* blocks, std::size_t count);

// The ways the compression function can run: the portable code, the message
// schedule of two blocks at once in AVX2 registers with the rounds on BMI2's
// rotations, or the processor's SHA extensions. Every kernel gives the same
// words.
enum class Sha256Kernel : std::uint8_t { Portable = 0, Avx2 = 1, ShaExtensions = 2 };

// Whether this processor can run the kernel (Portable always can); the
// environment switch of base/cpu.h is not consulted.
bool sha256_kernel_available(Sha256Kernel kernel);

// The kernel sha256_compress_blocks uses, chosen once from cpu::features().
Sha256Kernel sha256_chosen_kernel();

// sha256_compress_blocks through the given kernel, which must be available;
// tests run every kernel on the same inputs.
void sha256_compress_blocks_with(Sha256Kernel kernel, Sha256Words& state, const std::uint8_t* blocks,
                                 std::size_t count);

// The 32-byte digest of the bytes.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Two lower-case hexadecimal digits per byte, high nibble first; "" for no bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace hash

// Incremental SHA-256. Feed any number of update() calls, then finish().
// The state may hold key-derived material (HMAC), so it is wiped with zeros
// when the object is destroyed and after finish().
class Sha256 {
 public:
  Sha256() = default;
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  ~Sha256();

  // Adds the bytes; every completed 64-byte block is compressed at once.
  void update(std::span<const std::uint8_t> bytes);

  // Pads, returns the digest of everything fed so far, and leaves the object
  // wiped and fresh again (ready for a new message).
  hash::Sha256Digest finish();

  // finish() as 64 lower-case hexadecimal digits.
  std::string hex();

 private:
  void reset();

  std::array<std::uint8_t, hash::kSha256BlockSize> buffer_{};
  hash::Sha256Words state_ = hash::kSha256Initial;
  std::size_t buffered_ = 0;   // 0 to 63 between calls
  std::uint64_t total_ = 0;    // bytes fed so far
};

}  // namespace qv
