// Node bytes and a dimension count: decoding never reads past the blob,
// every entry it gives lies inside it, and encoding the entries back into a
// blob of the same length decodes to the same entries.
#include <cstdint>
#include <cstdlib>
#include <cmath>

#include "ext/vtab/rtree_format.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  if (size == 0) return 0;
  const std::size_t d = 1 + data[0] % 5;
  const ByteSpan blob(data + 1, size - 1);
  const std::vector<rtree::RTreeEntry> entries = rtree::decode_node(blob, d);
  check(entries.size() <= rtree::count_of(blob));
  for (std::size_t i = 0; i < entries.size(); ++i) check(4 + (i + 1) * rtree::entry_width(d) <= blob.size());
  (void)rtree::decode_entry(blob, rtree::count_of(blob), d);
  (void)rtree::union_box(entries);
  ByteVec again(blob.size(), 0);
  rtree::encode_node(again, rtree::height_of(blob), entries);
  const std::vector<rtree::RTreeEntry> back = rtree::decode_node(again, d);
  check(back.size() == entries.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    check(back[i].id == entries[i].id);
    for (std::size_t k = 0; k < 2 * d; ++k) check(same(back[i].corners[k], entries[i].corners[k]));
  }
  return 0;
}
