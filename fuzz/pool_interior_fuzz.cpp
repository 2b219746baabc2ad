// Interior-page search checked against a plain bisection. Odd first byte: the
// rest is a list of length-prefixed keys, built into a page and probed with
// every key. Even: the rest is a page image; when it parses and validates,
// every search must agree with bisection over its separators.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pool/interior.h"

using namespace qv;
using namespace qv::pool;

namespace {

// Counts the separators less than or equal to the key, which is the index of the child to descend
// into; an equal key goes to the right. With separators b and d, a gives 0, b and c give 1, d
// gives 2. The separators must be sorted.
std::size_t bisect(const std::vector<ByteVec>& seps, ByteSpan key) {
  std::size_t lo = 0, hi = seps.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (interior::compare_keys(seps[mid], key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void check(const InteriorRef& ref, const std::vector<ByteVec>& seps, const std::vector<ByteVec>& probes) {
  for (const ByteVec& probe : probes) {
    auto r = ref.child_for(probe);
    if (!r || r->index != bisect(seps, probe)) std::abort();
    if (r->offset != interior::child_offset(r->index, seps.size())) std::abort();
  }
}

// Adds near neighbours of each key, where an off-by-one in the search would show. For the bytes 61
// 62 these are 61 62 00, 61 and 61 61. A last byte of 0 is not lowered, which only repeats the
// key.
std::vector<ByteVec> probes_around(const std::vector<ByteVec>& keys) {
  std::vector<ByteVec> probes = {ByteVec{}};
  for (const ByteVec& k : keys) {
    probes.push_back(k);
    ByteVec longer = k;
    longer.push_back(0);
    probes.push_back(longer);
    if (!k.empty()) {
      probes.emplace_back(k.begin(), k.end() - 1);
      ByteVec lower = k;
      if (lower.back() != 0) --lower.back();
      probes.push_back(lower);
    }
  }
  return probes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan rest(data + 1, size - 1);
  if (data[0] & 1) {
    std::vector<ByteVec> keys;
    for (std::size_t at = 0; at < rest.size();) {
      // The length is cut to what remains after its own byte: 03 61 62 yields the two-byte key 61
      // 62.
      const std::size_t len = std::min<std::size_t>(rest[at] % 24, rest.size() - at - 1);
      keys.emplace_back(rest.begin() + at + 1, rest.begin() + at + 1 + len);
      at += 1 + len;
    }
    // Uses the same order as bisect, and puts equal keys side by side, which std::unique needs.
    std::sort(keys.begin(), keys.end(), [](const ByteVec& a, const ByteVec& b) { return interior::compare_keys(a, b) < 0; });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<ByteVec> seps;
    // With the top bit of the first byte set, every second key is left out of the page but still
    // probed, so it falls between separators.
    for (std::size_t i = 0; i < keys.size(); i += 1 + (data[0] >> 7)) seps.push_back(keys[i]);
    std::vector<ByteSpan> views(seps.begin(), seps.end());
    // There is one more child than separators. All can hold the same number, since check compares
    // index and offset only.
    std::vector<std::uint64_t> children(seps.size() + 1, 3);
    auto builder = InteriorBuilder::make(65536, 1, 1).value();
    if (!builder.fits(views)) return 0;
    auto image = builder.build(views, children);
    if (!image) std::abort();
    auto ref = InteriorRef::parse(*image);
    if (!ref || !ref->validate()) std::abort();
    check(*ref, seps, probes_around(keys));
    return 0;
  }
  auto ref = InteriorRef::parse(rest);
  (void)interior::swip_offsets_of(rest);
  if (!ref) return 0;
  // The bound is inclusive for the extra last child. This runs before validation, so it must also
  // survive malformed pages.
  for (std::size_t i = 0; i <= ref->count(); ++i) (void)ref->swip(i);
  if (!ref->validate()) {
    (void)ref->child_for(rest.first(std::min<std::size_t>(rest.size(), 9)));
    return 0;
  }
  std::vector<ByteVec> seps;
  for (std::size_t i = 0; i < ref->count(); ++i) {
    auto k = ref->key(i);
    if (!k) std::abort();
    seps.emplace_back(k->begin(), k->end());
  }
  check(*ref, seps, probes_around(seps));
  return 0;
}
