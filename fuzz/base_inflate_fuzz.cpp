// Arbitrary bytes as a raw DEFLATE stream and as a zlib stream: decoding
// either succeeds or fails with a corruption error, never faults, and what
// decodes survives a round trip through the encoder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decoding succeeds and re-encoding round-trips, or it fails with code 11 and a detail.
void check(std::span<const std::uint8_t> input, qv::Result<Bytes> (*decode)(std::span<const std::uint8_t>),
           Bytes (*encode)(std::span<const std::uint8_t>)) {
  auto decoded = decode(input);
  if (decoded.has_value()) {
    auto again = decode(encode(*decoded));
    if (!again.has_value() || *again != *decoded) std::abort();
  } else if (decoded.error().extended_code != 11 || decoded.error().detail().empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check(input, qv::deflate::inflate, qv::deflate::deflate);
  check(input, qv::deflate::zlib_decompress, qv::deflate::zlib_compress);
  return 0;
}
