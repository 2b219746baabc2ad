#pragma once
// The two dot-product kernels and the one the processor runs. Every distance,
// normalisation and block scan of the index goes through `dot`, so one
// process scores every pair of vectors the same way.

#include <cstdint>
#include <span>

namespace qv::core::distance {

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
// The dot product with the chosen kernel.
float dot(std::span<const float> a, std::span<const float> b);

}  // namespace qv::core::distance
