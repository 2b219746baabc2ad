// Arbitrary bytes as a raw DEFLATE stream and as a zlib stream: decoding
// either succeeds or fails with a corruption error (or, past the output limit,
// a too-big error), never faults, and what decodes survives a round trip
// through the encoder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Enough output for any stream a fuzzer writes, small enough to stay fast.
constexpr std::size_t kMaxOutput = std::size_t{16} << 20;

// Decoding succeeds and re-encoding round-trips, or it fails with code 11 (or
// 18 past the limit) and a detail.
void check(std::span<const std::uint8_t> input,
           qv::Result<Bytes> (*decode)(std::span<const std::uint8_t>, std::size_t),
           Bytes (*encode)(std::span<const std::uint8_t>)) {
  auto decoded = decode(input, kMaxOutput);
  if (decoded.has_value()) {
    auto again = decode(encode(*decoded), kMaxOutput);
    if (!again.has_value() || *again != *decoded) std::abort();
  } else if ((decoded.error().extended_code != 11 && decoded.error().extended_code != 18) ||
             decoded.error().detail().empty()) {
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
