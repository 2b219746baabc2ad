/*
 * Turns float vectors into signed 8-bit codes with one scale each, and scores a float query
 * directly against those codes. encode_from pulls the set in blocks and hands each vector to
 * encode_one, which fills the codes and the scale at the same index; distance_to reads them back
 * through a wide or a plain dot product. Vector i owns the codes from i * width_ up to (i + 1) *
 * width_, so both arrays must grow together.
 */
#include "retrieval/quantize/quantized_set.h"

#include <algorithm>
#include <cmath>

#include "retrieval/distance/dot.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QV_CORE_HAVE_WIDE_CODES 1
#endif

namespace qv::retrieval::quantize {

namespace {

// Vectors read per block while encoding, so that a file-backed set is read in
// few large reads.
constexpr std::size_t kBlockVectors = 2730;

void encode_one(const float* v, std::size_t width, std::int8_t* codes, float& scale) {
  float m = 0.0f;
  for (std::size_t j = 0; j < width; ++j) {
    const float a = std::fabs(v[j]);
    if (a > m) m = a;  // NaN never compares greater
  }
  // A vector of zeros or NaNs leaves m at 0; scale 1 then avoids a division by zero.
  scale = m > 0.0f ? m / 127.0f : 1.0f;
  for (std::size_t j = 0; j < width; ++j) {
    const float x = v[j];
    if (std::isnan(x)) {
      codes[j] = 0;
      continue;
    }
    const float q = x / scale;
    // Rounds to nearest by adding almost a half towards q's own sign and cutting off: 2.6 becomes
    // 3.09, then 3. The constant is the float just below 0.5, so a q just under one half still
    // gives 0.
    float r = std::trunc(q + std::copysign(0.49999997f, q));
    // For a subnormal m, m / 127 is so coarse that q can pass 127; the clamp keeps the cast in
    // range.
    r = std::clamp(r, -127.0f, 127.0f);
    codes[j] = static_cast<std::int8_t>(r);
  }
}

// sum(codes[j] * query[j]) in f32, one product after another.
float code_dot_narrow(const std::int8_t* c, const float* q, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < n; ++j) sum += static_cast<float>(c[j]) * q[j];
  return sum;
}

#ifdef QV_CORE_HAVE_WIDE_CODES
// The same sum over eight lanes of 16 codes a step (the order of the sum only
// decides the candidate order), then the leftover codes one by one.
__attribute__((target("avx2,fma"))) float code_dot_wide(const std::int8_t* c, const float* q, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    // The widening reads only the low eight bytes, so the upper eight codes are shifted down
    // first.
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(bytes, 8)));
    acc0 = _mm256_fmadd_ps(lo, _mm256_loadu_ps(q + j), acc0);
    acc1 = _mm256_fmadd_ps(hi, _mm256_loadu_ps(q + j + 8), acc1);
  }
  const __m256 s = _mm256_add_ps(acc0, acc1);
  const __m128 four = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  alignas(16) float x[4];
  _mm_store_ps(x, four);
  return (x[0] + x[1]) + (x[2] + x[3]) + code_dot_narrow(c + j, q + j, n - j);
}
#endif

}  // namespace

QuantizedSet QuantizedSet::from_vectors(const vectors::VectorSet& set) {
  QuantizedSet q(set.width());
  q.encode_from(set, 0);
  return q;
}

void QuantizedSet::encode_from(const vectors::VectorSet& set, std::size_t start) {
  const std::size_t n = set.count();
  // Codes before start are kept. New vectors begin with zero codes and scale 1, so they score 1 if
  // reading stops early.
  codes_.resize(n * width_, 0);
  scales_.resize(n, 1.0f);
  if (start >= n || width_ == 0) return;
  std::vector<float> buffer(kBlockVectors * width_);
  std::size_t p = start;
  while (p < n) {
    const std::size_t got = set.read_block(p, buffer.data(), buffer.size());
    if (got == 0) break;
    for (std::size_t k = 0; k < got; ++k) {
      encode_one(buffer.data() + k * width_, width_, codes_.data() + (p + k) * width_, scales_[p + k]);
    }
    p += got;
  }
}

float QuantizedSet::distance_to(std::size_t i, std::span<const float> query) const {
  if (i >= scales_.size() || (i + 1) * width_ > codes_.size()) return 1.0f;
  const std::int8_t* c = codes_.data() + i * width_;
  const std::size_t n = std::min(width_, query.size());
#ifdef QV_CORE_HAVE_WIDE_CODES
  // The wide routine needs AVX2 and FMA instructions, so it may run only where kernel_choice has
  // picked it.
  if (distance::kernel_choice() == distance::Kernel::Wide) return 1.0f - scales_[i] * code_dot_wide(c, query.data(), n);
#endif
  return 1.0f - scales_[i] * code_dot_narrow(c, query.data(), n);
}

}  // namespace qv::retrieval::quantize
