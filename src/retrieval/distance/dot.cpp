/*
 * Computes dot products with a four-lane scalar scheme or an AVX2 one, and picks between them once
 * per process. The header's inline dot goes straight to detail::dot_wide_blocks when the wide
 * kernel is already chosen and both vectors hold at least 64 components; otherwise
 * detail::dot_choosing settles the choice and routes the pair. The two kernels can round
 * differently, so both routes have to end in the same kernel for the same pair.
 */
#include "retrieval/distance/dot.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_CORE_HAVE_WIDE 1
#endif

namespace qv::retrieval::distance {

// Zero is Kernel::Undecided. The constant initialiser is in place before any dynamic one runs, so
// dot also works from static constructors.
std::atomic<std::uint8_t> detail::chosen_kernel{0};

namespace {

// The narrow scheme over the first components of a and b.
float narrow(const float* a, std::size_t na, const float* b, std::size_t nb) {
  // Lengths 10 and 10 give two groups, and components 8 and 9 are left over.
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
  const std::size_t rb = nb % 4;
  const float* xa = a + (na - ra);
  const float* xb = b + (nb - rb);
  for (std::size_t i = 0; i < std::min(ra, rb); ++i) sum += xa[i] * xb[i];
  return sum;
}

#ifdef QV_CORE_HAVE_WIDE
__attribute__((target("avx2,fma"))) float wide(const float* a, std::size_t na, const float* b, std::size_t nb) {
  // 150 components make two blocks; the other 22 go to narrow as five groups of four and two
  // leftovers.
  const std::size_t blocks = std::min(na / 64, nb / 64);
  // Eight named accumulators, so they stay in registers (an array of them
  // went through the stack on every multiply-add).
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  __m256 acc4 = acc0, acc5 = acc0, acc6 = acc0, acc7 = acc0;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const float* x = a + 64 * blk;
    const float* y = b + 64 * blk;
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(y + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(y + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 24), _mm256_loadu_ps(y + 24), acc3);
    acc4 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 32), _mm256_loadu_ps(y + 32), acc4);
    acc5 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 40), _mm256_loadu_ps(y + 40), acc5);
    acc6 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 48), _mm256_loadu_ps(y + 48), acc6);
    acc7 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 56), _mm256_loadu_ps(y + 56), acc7);
  }
  // Float addition is not associative, so this pairing is part of the result: regrouping it can
  // change the last bits of a score.
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)),
                                 _mm256_add_ps(_mm256_add_ps(acc4, acc5), _mm256_add_ps(acc6, acc7)));
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  alignas(16) float x[4];
  _mm_store_ps(x, four);
  const float block_sum = (x[0] + x[1]) + (x[2] + x[3]);
  const std::size_t done = 64 * blocks;
  // Adding 0.0f turns a block sum of -0.0 into 0.0, just as adding narrow's empty result would.
  if (done == na && done == nb) return block_sum + 0.0f;  // the narrow scheme over nothing is 0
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
  // Relaxed order is enough, as the byte publishes no other data.
  std::uint8_t k = detail::chosen_kernel.load(std::memory_order_relaxed);
  if (k != 0) return static_cast<Kernel>(k);
  bool wide_ok = false;
#ifdef QV_CORE_HAVE_WIDE
  __builtin_cpu_init();
  // Both features are tested because they are separate processor flags and wide uses instructions
  // of each.
  wide_ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  k = static_cast<std::uint8_t>(wide_ok ? Kernel::Wide : Kernel::Narrow);
  detail::chosen_kernel.store(k, std::memory_order_relaxed);
  return static_cast<Kernel>(k);
}

#ifdef QV_CORE_HAVE_WIDE
// Carries the same target as wide, since GCC and Clang inline a function only into a caller that
// has its target features. There is no check here: the caller must already have seen Kernel::Wide.
__attribute__((target("avx2,fma"))) float detail::dot_wide_blocks(const float* a, std::size_t na, const float* b,
                                                                   std::size_t nb) {
  return wide(a, na, b, nb);
}
#else
// Keeps the header's inline dot linking. In such a build wide_ok stays false, so kernel_choice
// never selects Kernel::Wide.
float detail::dot_wide_blocks(const float* a, std::size_t na, const float* b, std::size_t nb) {
  return narrow(a, na, b, nb);
}
#endif

float detail::dot_choosing(std::span<const float> a, std::span<const float> b) {
#ifdef QV_CORE_HAVE_WIDE
  if (kernel_choice() == Kernel::Wide) {
    // Below one block the wide kernel is 0 plus the narrow scheme.
    if (a.size() < 64 || b.size() < 64) return 0.0f + narrow(a.data(), a.size(), b.data(), b.size());
    return wide(a.data(), a.size(), b.data(), b.size());
  }
#endif
  return narrow(a.data(), a.size(), b.data(), b.size());
}

}  // namespace qv::retrieval::distance
