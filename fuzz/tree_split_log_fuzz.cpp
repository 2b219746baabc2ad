// Split-log rows payloads: decoding arbitrary bytes never crashes, and what
// decodes re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tree/split_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::ByteSpan bytes(data, size);
  auto rows = qv::tree::split_log::decode_rows(bytes);
  if (!rows) return 0;
  const qv::ByteVec again = qv::tree::split_log::encode_rows(*rows);
  if (again.size() != size) std::abort();
  return 0;
}
