// Varint decoding of arbitrary bytes either fails cleanly or gives a value
// that encodes back to the same bytes when the encoding is canonical.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = qv::varint::decode(qv::ByteSpan(data, size));
  if (!decoded) return 0;
  if (decoded->length == 0 || decoded->length > 9 || decoded->length > size) std::abort();
  std::uint8_t out[9];
  auto n = qv::varint::encode(decoded->value, out);
  if (!n || *n > decoded->length) std::abort();
  // A varint without leading 0x80 groups is canonical and must round-trip byte for byte.
  if (data[0] != 0x80 && *n == decoded->length && std::memcmp(out, data, *n) != 0) std::abort();
  return 0;
}
