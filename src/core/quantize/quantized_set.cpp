/*
 * Stores each vector as signed bytes with one scale, and estimates a distance as 1 minus the dot
 * product taken straight from the bytes. Vector i owns the width_ codes starting at i * width_.
 */
#include "core/quantize/quantized_set.h"

#include <algorithm>
#include <cmath>

namespace qv::core::quantize {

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
  // The largest magnitude maps to 127: for 0.5 and -1.27 the scale is 0.01 and the codes are 50
  // and -127. An all-zero vector takes 1, which avoids dividing by 0.
  scale = m > 0.0f ? m / 127.0f : 1.0f;
  for (std::size_t j = 0; j < width; ++j) {
    const float x = v[j];
    if (std::isnan(x)) {
      codes[j] = 0;
      continue;
    }
    const float q = x / scale;
    // Rounds to nearest, halves away from zero. The constant is the float just below 0.5; adding
    // 0.5 itself could lift a value just under one half to 1.
    float r = std::trunc(q + std::copysign(0.49999997f, q));
    r = std::clamp(r, -127.0f, 127.0f);
    codes[j] = static_cast<std::int8_t>(r);
  }
}

}  // namespace

QuantizedSet QuantizedSet::from_vectors(const vectors::VectorSet& set) {
  QuantizedSet q(set.width());
  q.encode_from(set, 0);
  return q;
}

// Vectors before start keep their codes.
void QuantizedSet::encode_from(const vectors::VectorSet& set, std::size_t start) {
  const std::size_t n = set.count();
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
  float sum = 0.0f;
  for (std::size_t j = 0; j < n; ++j) sum += static_cast<float>(c[j]) * query[j];
  return 1.0f - scales_[i] * sum;
}

}  // namespace qv::core::quantize
