// Array text to numbers and vectors: arbitrary bytes are refused or give
// numbers that, written back as array text, read back the same; the vector
// form agrees with the numbers and packs four bytes per element.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "value/vector.h"

// Reads the input both as numbers and as a vector, checks the two results and the packed blob
// element by element, then writes the numbers out as array text and reads them again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::ByteSpan text(data, size);
  const auto numbers = qv::vector::numbers_from_json(text);
  const auto vector = qv::vector::vector_from_json(text);
  if (!numbers) {
    if (vector) std::abort();
    return 0;
  }
  // Both sides are truth values: an empty list must give no vector, and a list with elements must
  // give one.
  if (numbers->empty() != !vector) std::abort();
  if (vector) {
    if (vector->size() != numbers->size()) std::abort();
    const qv::ByteVec blob = qv::vector::encode(*vector);
    if (blob.size() != 4 * vector->size()) std::abort();
    for (std::size_t i = 0; i < vector->size(); ++i) {
      const double d = (*numbers)[i];
      const float f = (*vector)[i];
      // Only NaN is compared, because narrowing to float rounds and can turn 1e300 into infinity.
      if (std::isnan(d) != std::isnan(f)) std::abort();
      std::uint32_t bits = 0;
      std::memcpy(&bits, &f, 4);
      // The lowest byte comes first whatever the host order: 1.0f has the bits 0x3F800000 and
      // packs as 00 00 80 3F.
      const std::uint32_t packed = std::uint32_t{blob[4 * i]} | std::uint32_t{blob[4 * i + 1]} << 8 |
                                   std::uint32_t{blob[4 * i + 2]} << 16 | std::uint32_t{blob[4 * i + 3]} << 24;
      if (packed != bits) std::abort();
    }
  }

  std::string written = "[";
  for (std::size_t i = 0; i < numbers->size(); ++i) {
    const double d = (*numbers)[i];
    char buffer[40];
    if (std::isnan(d)) {
      std::snprintf(buffer, sizeof buffer, "nan");
    } else if (std::isinf(d)) {
      std::snprintf(buffer, sizeof buffer, "%sinf", d < 0 ? "-" : "");
    } else {
      // Seventeen significant digits identify a double exactly; 0.1 is written as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", d);
    }
    written += (i ? "," : "") + std::string(buffer);
  }
  written += "]";
  const auto back = qv::vector::numbers_from_json(
      qv::ByteSpan(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
  if (!back || back->size() != numbers->size()) std::abort();
  for (std::size_t i = 0; i < numbers->size(); ++i) {
    const double a = (*numbers)[i];
    const double b = (*back)[i];
    // Comparing bits tells -0.0 from 0.0, while a NaN needs only to stay a NaN, as its text
    // carries no payload.
    if (std::isnan(a) ? !std::isnan(b) : std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b)) {
      std::abort();
    }
  }
  return 0;
}
