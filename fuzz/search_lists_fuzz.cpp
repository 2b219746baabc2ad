// The state lists of a search table: whatever decodes encodes to bytes that
// decode to the same value, and the generation directory never fails.
#include <cstdint>
#include <cstdlib>

#include "search/encoding.h"

namespace s = qv::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::ByteSpan bytes(data, size);
  if (auto v = s::store::decode_segments(bytes)) {
    if (s::store::decode_segments(s::store::encode_segments(*v)).value() != *v) std::abort();
  }
  if (auto v = s::store::decode_merge_state(bytes)) {
    if (s::store::decode_merge_state(s::store::encode_merge_state(*v)).value() != *v) std::abort();
  }
  if (auto v = s::store::decode_merge_states(bytes)) {
    if (s::store::decode_merge_states(s::store::encode_merge_states(*v)).value() != *v) std::abort();
  }
  const auto dir = s::decode_generation_directory(bytes);
  if (dir.size() != size / 24 || s::decode_generation_directory(s::encode_generation_directory(dir)) != dir) std::abort();
  return 0;
}
