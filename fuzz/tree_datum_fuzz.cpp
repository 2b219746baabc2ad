// Tagged datums: decoding arbitrary bytes never crashes, the span agrees with
// what decoding takes, and a decoded value re-encodes to bytes that decode to
// the same value and encode again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tree/datum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::ByteSpan bytes(data, size);
  auto decoded = qv::tree::Datum::decode_tagged(bytes);
  auto span = qv::tree::Datum::tagged_span(bytes);
  if (!decoded) return 0;
  if (decoded->taken > size || decoded->taken == 0) std::abort();
  if (span && *span != decoded->taken) std::abort();
  if (data[0] == 5) return 0;  // an out-of-line reference, not a value
  qv::ByteVec once;
  decoded->datum.encode_tagged(once);
  if (once.size() != decoded->datum.tagged_size()) std::abort();
  auto again = qv::tree::Datum::decode_tagged(once);
  if (!again || again->taken != once.size()) std::abort();
  qv::ByteVec twice;
  again->datum.encode_tagged(twice);
  if (twice != once) std::abort();
  return 0;
}
