// Arbitrary bytes as a raw DEFLATE stream and as a zlib stream: decoding
// either succeeds or fails with a corruption error, never faults, and what
// decodes survives a round trip through the encoder.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/deflate.h"

namespace {

void check_error(const qv::DbError& error) {
  if (error.extended_code != 11 || error.detail().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  auto raw = qv::deflate::inflate(input);
  if (raw.has_value()) {
    auto again = qv::deflate::inflate(qv::deflate::deflate(*raw));
    if (!again.has_value() || *again != *raw) std::abort();
  } else {
    check_error(raw.error());
  }

  auto framed = qv::deflate::zlib_decompress(input);
  if (framed.has_value()) {
    auto again = qv::deflate::zlib_decompress(qv::deflate::zlib_compress(*framed));
    if (!again.has_value() || *again != *framed) std::abort();
  } else {
    check_error(framed.error());
  }
  return 0;
}
