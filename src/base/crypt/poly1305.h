#pragma once
// Poly1305 one-time authenticator: incremental, with the zero padding the
// AEAD needs between its parts, and one-shot.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::crypt {

inline constexpr std::size_t kPolyKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
using Tag = std::array<std::uint8_t, kTagSize>;

// The ways Poly1305 can consume blocks: the portable code (64-bit limbs), or
// runs of blocks four at a time in AVX2 registers. Both give the same tags.
enum class Poly1305Kernel : std::uint8_t { Portable = 0, Avx2 = 1 };

// Incremental Poly1305 under a 32-byte one-time key (r in the first half,
// clamped; s in the second). The accumulator is held in 64-bit limbs (base
// 2^64: two full words and a few bits above 2^128), each block costing four
// 64 x 64-bit multiplications; with the AVX2 kernel, runs of blocks go four
// at a time in 26-bit limbs. The state is wiped on destruction and by
// finish(); an object is used for one message.
class Poly1305 {
 public:
  // With the kernel chosen once from cpu::features().
  explicit Poly1305(std::span<const std::uint8_t, kPolyKeySize> key);
  // With the given kernel, which must be available (tests).
  Poly1305(std::span<const std::uint8_t, kPolyKeySize> key, Poly1305Kernel kernel);
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;
  ~Poly1305();

  // Completes a buffered partial block, then consumes every whole 16-byte
  // block straight from the input, and buffers the rest.
  void update(std::span<const std::uint8_t> bytes);

  // When a partial block is buffered, zero-fills it to 16 bytes and processes
  // it as a full block; otherwise does nothing.
  void pad_to_block();

  // Processes a buffered partial block (0x01 after the data, then zeros),
  // reduces modulo 2^130 - 5, adds s modulo 2^128 and returns the tag. The
  // state is wiped afterwards.
  Tag finish();

 private:
  // Shorter runs are not worth the vector set-up (the powers of r).
  static constexpr std::size_t kVectorBlocks = 16;

  void blocks(const std::uint8_t* p, std::size_t count, std::uint64_t high_bit);
  void wipe();

  Poly1305Kernel kernel_;
  std::array<std::uint64_t, 2> r_{};  // clamped r, low word first
  std::array<std::uint64_t, 2> s_{};
  std::array<std::uint64_t, 3> h_{};  // h_[2] stays below 8 between blocks
  std::array<std::uint8_t, 16> partial_{};
  std::size_t partial_size_ = 0;
};

namespace poly1305 {

// The Poly1305 tag of the message under the one-time key, in one call.
Tag tag(std::span<const std::uint8_t, kPolyKeySize> key, std::span<const std::uint8_t> message);

// Whether this processor can run the kernel (Portable always can); the
// environment switch of base/cpu.h is not consulted.
bool kernel_available(Poly1305Kernel kernel);

// The kernel Poly1305 objects use, chosen once from cpu::features().
Poly1305Kernel chosen_kernel();

// tag() through the given kernel, which must be available.
Tag tag_with(Poly1305Kernel kernel, std::span<const std::uint8_t, kPolyKeySize> key,
             std::span<const std::uint8_t> message);

}  // namespace poly1305

}  // namespace qv::crypt
