/*
 * Encodes key values into byte strings and numbers the distinct ones in a linear-probing table;
 * rows without key bytes are compared value by value instead. A miss in find_hashed leaves the
 * hash and the free slot in last_hash_ and last_slot_, and insert reads both, so an insert must
 * directly follow the miss for the same key. key_order sorts the numbers and leaves the stored
 * bytes where they are.
 */
#include "exec/aggregate/row_keys.h"

#include "tree/key.h"
#include "tree/types.h"

namespace qv::exec::rowkey {

namespace {
Collation at(std::span<const Collation> collations, std::size_t i) {
  return i < collations.size() ? collations[i] : Collation::Binary;
}
}  // namespace

bool bytes_apply(std::span<const Collation> collations) {
  return std::ranges::all_of(collations, [](const Collation& c) { return tree::key::has_key_bytes(c); });
}

void encode(std::span<const Datum> values, std::span<const Collation> collations, ByteVec& out) {
  for (std::size_t i = 0; i < values.size(); ++i) tree::key::encode_into_with(values[i], at(collations, i), out);
}

std::weak_ordering compare_values(std::span<const OwnedDatum> a, std::span<const OwnedDatum> b,
                                  std::span<const Collation> collations) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::weak_ordering c = tree::types::compare_under(at(collations, i), a[i].view(), b[i].view());
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

namespace {
// Adding one to the number keeps zero free to mean an empty slot: key 0 with all high hash bits
// clear is stored as 1.
constexpr std::uint64_t kHigh = 0xFFFFFFFF00000000ULL;
}  // namespace

std::optional<std::uint32_t> ByteKeyTable::find_hashed(ByteSpan key, std::uint64_t hash) {
  last_hash_ = hash;
  last_slot_ = 0;
  // Without slots the mask below would wrap to all ones, so an empty table answers here.
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = static_cast<std::size_t>(last_hash_) & mask;
  // The slot count is a power of two, so the mask wraps the walk around. It ends because insert
  // keeps at least half of the slots empty.
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    if ((slots_[at] & kHigh) != (last_hash_ & kHigh)) continue;
    const auto number = static_cast<std::uint32_t>((slots_[at] & 0xFFFFFFFF) - 1);
    const ByteSpan held = this->key(number);
    if (held.size() == key.size() && std::equal(key.begin(), key.end(), held.begin())) return number;
  }
  last_slot_ = at;
  return std::nullopt;
}

void ByteKeyTable::grow() {
  const std::size_t length = std::max<std::size_t>(16, 2 * slots_.size());
  // The stored hashes place the keys again, so their bytes are not hashed a second time.
  slots_.assign(length, 0);
  for (std::size_t n = 0; n < hashes_.size(); ++n) {
    std::size_t at = static_cast<std::size_t>(hashes_[n]) & (length - 1);
    while (slots_[at] != 0) at = (at + 1) & (length - 1);
    slots_[at] = (hashes_[n] & kHigh) | (n + 1);
  }
}

std::uint32_t ByteKeyTable::insert(ByteSpan key) {
  std::size_t at = last_slot_;
  // Sixteen slots take eight keys; the ninth sees 16 < 18 and doubles the table. Growing moves the
  // entries, so the remembered slot is stale and is looked for again.
  if (slots_.size() < 2 * spans_.size() + 2) {
    grow();
    at = static_cast<std::size_t>(last_hash_) & (slots_.size() - 1);
    while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
  }
  const auto number = static_cast<std::uint32_t>(spans_.size());
  spans_.emplace_back(static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()));
  arena_.insert(arena_.end(), key.begin(), key.end());
  hashes_.push_back(last_hash_);
  slots_[at] = (last_hash_ & kHigh) | (std::uint64_t{number} + 1);
  return number;
}

void ByteKeyTable::clear() {
  std::ranges::fill(slots_, 0);
  arena_.clear();
  spans_.clear();
  hashes_.clear();
}

std::vector<std::uint32_t> ByteKeyTable::key_order() const {
  std::vector<std::uint32_t> order(spans_.size());
  std::vector<std::uint64_t> prefixes(spans_.size());
  for (std::uint32_t n = 0; n < spans_.size(); ++n) {
    order[n] = n;
    // The first 8 bytes as a big-endian number decide most pairs.
    const ByteSpan k = key(n);
    std::uint64_t v = 0;
    // Short keys are padded with zeros, so a key and the same key with a zero byte appended share
    // a prefix; the full comparison below then settles their order.
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < k.size() ? k[i] : 0);
    prefixes[n] = v;
  }
  std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
    if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b];
    const ByteSpan ka = key(a), kb = key(b);
    return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
  });
  return order;
}

}  // namespace qv::exec::rowkey
