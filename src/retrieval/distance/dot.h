#pragma once
// The two dot-product kernels and the one the processor runs. Every distance,
// normalisation and block scan of the index goes through `dot`, so one
// process scores every pair of vectors the same way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::retrieval::distance {

// Four lane sums over groups of four components, combined as
// (l0 + l1) + (l2 + l3), then the products of the leftover components.
float dot_narrow(std::span<const float> a, std::span<const float> b);
// Eight accumulators of eight lanes with fused multiply-add over blocks of 64
// components, then the narrow scheme over the rest. Only call it on a
// processor with AVX2 and FMA (kernel_choice() says whether this one has them);
// elsewhere it computes the narrow result.
float dot_wide(std::span<const float> a, std::span<const float> b);

enum class Kernel : std::uint8_t { Undecided = 0, Wide = 1, Narrow = 2 };
// The kernel of this process, decided on first use and kept in one relaxed
// atomic byte (two threads deciding at once write the same value).
Kernel kernel_choice();

namespace detail {
extern std::atomic<std::uint8_t> chosen_kernel;
// The wide kernel on vectors of at least one block each (AVX2 and FMA only).
float dot_wide_blocks(const float* a, std::size_t na, const float* b, std::size_t nb);
// The dot product after the kernel choice, decided here when still open.
float dot_choosing(std::span<const float> a, std::span<const float> b);
}  // namespace detail

// The dot product with the chosen kernel; once the wide kernel is chosen, a
// pair of vectors of a block or more goes to it in one call.
inline float dot(std::span<const float> a, std::span<const float> b) {
  if (detail::chosen_kernel.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(Kernel::Wide) &&
      a.size() >= 64 && b.size() >= 64) {
    return detail::dot_wide_blocks(a.data(), a.size(), b.data(), b.size());
  }
  return detail::dot_choosing(a, b);
}

}  // namespace qv::retrieval::distance
