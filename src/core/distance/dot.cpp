/*
 * Computes dot products with one of two fixed summation schemes, chosen by what the processor
 * supports. Float addition is not associative, so the order in which partial sums are combined is
 * part of the result, and reordering it can change scores. The wide kernel passes whatever is left
 * after its blocks to the narrow one.
 */
#include "core/distance/dot.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_CORE_HAVE_WIDE 1
#endif

namespace qv::core::distance {

namespace {

// 0 is Kernel::Undecided. Relaxed order is enough because the byte guards no other data.
std::atomic<std::uint8_t> g_kernel{0};

// The narrow scheme over the first components of a and b.
float narrow(const float* a, std::size_t na, const float* b, std::size_t nb) {
  const std::size_t groups = std::min(na / 4, nb / 4);
  float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
  for (std::size_t g = 0; g < groups; ++g) {
    const float* x = a + 4 * g;
    const float* y = b + 4 * g;
    l0 += x[0] * y[0];
    l1 += x[1] * y[1];
    l2 += x[2] * y[2];
    l3 += x[3] * y[3];
  }
  float sum = (l0 + l1) + (l2 + l3);
  // The leftovers are each vector's last len % 4 components, paired in order.
  const std::size_t ra = na % 4;
  // For two vectors of 10 both tails start at component 8. For lengths 10 and 7 they start at 8
  // and 4, and two pairs are added.
  const std::size_t rb = nb % 4;
  const float* xa = a + (na - ra);
  const float* xb = b + (nb - rb);
  for (std::size_t i = 0; i < std::min(ra, rb); ++i) sum += xa[i] * xb[i];
  return sum;
}

#ifdef QV_CORE_HAVE_WIDE
// The attribute allows AVX2 and FMA instructions in this function whatever the build's flags, so
// it may be called only once kernel_choice has answered Wide.
__attribute__((target("avx2,fma"))) float wide(const float* a, std::size_t na, const float* b, std::size_t nb) {
  const std::size_t blocks = std::min(na / 64, nb / 64);
  __m256 acc[8];
  for (auto& r : acc) r = _mm256_setzero_ps();
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const float* x = a + 64 * blk;
    const float* y = b + 64 * blk;
    for (int r = 0; r < 8; ++r) {
      acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * r), _mm256_loadu_ps(y + 8 * r), acc[r]);
    }
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])),
                                 _mm256_add_ps(_mm256_add_ps(acc[4], acc[5]), _mm256_add_ps(acc[6], acc[7])));
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  alignas(16) float x[4];
  _mm_store_ps(x, four);
  const float block_sum = (x[0] + x[1]) + (x[2] + x[3]);
  // Vectors of 150 components make 2 blocks, so 128 are done here and 22 go to the narrow scheme
  // as 5 groups and 2 leftovers.
  const std::size_t done = 64 * blocks;
  return block_sum + narrow(a + done, na - done, b + done, nb - done);
}
#endif

}  // namespace

float dot_narrow(std::span<const float> a, std::span<const float> b) {
  return narrow(a.data(), a.size(), b.data(), b.size());
}

float dot_wide(std::span<const float> a, std::span<const float> b) {
#ifdef QV_CORE_HAVE_WIDE
  if (kernel_choice() == Kernel::Wide) return wide(a.data(), a.size(), b.data(), b.size());
#endif
  return dot_narrow(a, b);
}

Kernel kernel_choice() {
  std::uint8_t k = g_kernel.load(std::memory_order_relaxed);
  if (k != 0) return static_cast<Kernel>(k);
  bool wide_ok = false;
#ifdef QV_CORE_HAVE_WIDE
  // Needed before the feature queries in case this runs during static initialisation.
  __builtin_cpu_init();
  wide_ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  k = static_cast<std::uint8_t>(wide_ok ? Kernel::Wide : Kernel::Narrow);
  g_kernel.store(k, std::memory_order_relaxed);
  return static_cast<Kernel>(k);
}

float dot(std::span<const float> a, std::span<const float> b) {
#ifdef QV_CORE_HAVE_WIDE
  if (kernel_choice() == Kernel::Wide) {
    // Below one block the wide kernel is 0 plus the narrow scheme.
    if (a.size() < 64 || b.size() < 64) return 0.0f + narrow(a.data(), a.size(), b.data(), b.size());
    return wide(a.data(), a.size(), b.data(), b.size());
  }
#endif
  return narrow(a.data(), a.size(), b.data(), b.size());
}

}  // namespace qv::core::distance
