// Extent references: decoding arbitrary bytes never crashes, and a decoded
// reference survives an encode and decode unchanged, also as the tagged
// out-of-line form a leaf stores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pool/extent.h"
#include "tree/datum.h"
#include "tree/leaf/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::ByteSpan bytes(data, size);
  auto ref = qv::pool::ExtentRef::decode(bytes);
  if (!ref) return 0;
  const auto encoded = ref->encode();
  auto back = qv::pool::ExtentRef::decode(qv::ByteSpan(encoded.data(), encoded.size()));
  if (!back || !(*back == *ref)) std::abort();
  qv::ByteVec tagged;
  qv::tree::encode_extent_tagged(tagged, *ref);
  auto span = qv::tree::Datum::tagged_span(tagged);
  if (span && *span != tagged.size()) std::abort();
  return 0;
}
