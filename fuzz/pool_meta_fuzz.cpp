// Meta slot decoding of arbitrary bytes: a slot that decodes encodes back to
// one that decodes to the same record; choose returns one of the slots' records,
// or, when neither decodes, the refusal of a newer-format slot before slot 0's.
#include <cstdint>
#include <cstdlib>

#include "base/error.h"
#include "pool/meta.h"

using namespace qv;
using namespace qv::pool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  auto meta = Meta::decode(input);
  if (meta && size >= 120) {
    ByteVec again(size);
    if (!meta->encode(again)) std::abort();
    auto back = Meta::decode(again);
    if (!back || !(*back == *meta)) std::abort();
  }
  // Two slots side by side.
  const ByteSpan slot0 = input.first(size / 2);
  const ByteSpan slot1 = input.subspan(size / 2);
  auto chosen = Meta::choose(slot0, slot1);
  auto m0 = Meta::decode(slot0);
  auto m1 = Meta::decode(slot1);
  if (chosen.has_value() != (m0.has_value() || m1.has_value())) std::abort();
  if (chosen && !((m0 && *chosen == *m0) || (m1 && *chosen == *m1))) std::abort();
  // Neither decodes: a whole slot of a newer format is named before damage
  // in the other; otherwise slot 0's refusal is the answer.
  if (!chosen) {
    const bool newer0 = m0.error().extended_code == code::kMisuse;
    const bool newer1 = m1.error().extended_code == code::kMisuse;
    const bool named = newer0 || newer1 ? (newer0 && chosen.error() == m0.error()) ||
                                              (newer1 && chosen.error() == m1.error())
                                        : chosen.error() == m0.error();
    if (!named) std::abort();
  }
  return 0;
}
