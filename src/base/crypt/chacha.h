#pragma once
// The ChaCha20 block function and stream cipher (20 rounds, 32-bit block
// counter, 12-byte nonce) and HChaCha20, which derives the subkey of the
// 24-byte-nonce variant. The stream runs eight blocks at once in AVX2
// registers, or sixteen in AVX-512 ones, where the processor has them
// (base/cpu.h), and block by block in portable code elsewhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::crypt::chacha {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kHChaChaInputSize = 16;

using KeyView = std::span<const std::uint8_t, kKeySize>;
using NonceView = std::span<const std::uint8_t, kNonceSize>;
using Block = std::array<std::uint8_t, kBlockSize>;

// One keystream block for the counter. The block is secret: wipe it after use.
Block block(KeyView key, std::uint32_t counter, NonceView nonce);

// XORs `data` in place with the keystream starting at block `counter`, one
// block per 64 bytes; a final partial block uses the first bytes of its
// block. The counter wraps after 2^32 blocks.
void apply(KeyView key, std::uint32_t counter, NonceView nonce, std::span<std::uint8_t> data);

// The ways apply() can compute the stream: the portable code, eight blocks at
// once in AVX2 registers, or sixteen in AVX-512 registers (then eight, for
// what is left). Every kernel gives the same bytes.
enum class Kernel : std::uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2 };

// Whether this processor can run the kernel (Portable always can); the
// environment switch of base/cpu.h is not consulted.
bool kernel_available(Kernel kernel);

// The kernel apply() uses, chosen once from cpu::features().
Kernel chosen_kernel();

// apply() through the given kernel, which must be available; tests run every
// kernel on the same inputs.
void apply_with(Kernel kernel, KeyView key, std::uint32_t counter, NonceView nonce, std::span<std::uint8_t> data);

// HChaCha20 of the key and a 16-byte input: words 0-3 and 12-15 of the state
// after the 20 rounds, without the final addition. The result is a key:
// wipe it after use.
std::array<std::uint8_t, kKeySize> hchacha20(KeyView key, std::span<const std::uint8_t, kHChaChaInputSize> input);

}  // namespace qv::crypt::chacha
