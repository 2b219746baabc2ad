#pragma once
// Ordering rows by byte-string keys (the order-preserving key encoding of
// their values): each key enters a sort as its first eight bytes read as a
// big-endian number beside its number, so that most comparisons touch only
// the entries; keys whose first eight bytes agree are compared whole. Keys
// equal to the last byte go by their numbers, which keeps arrival order.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace qv::exec::ops::order {

struct KeyEntry {
  std::uint64_t prefix = 0;
  std::uint32_t number = 0;
};

// The first eight bytes as a big-endian number, zeros past the end.
inline std::uint64_t first_eight(ByteSpan bytes) {
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(8, bytes.size());
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{bytes[i]} << (56 - 8 * i);
  return v;
}

// The length of the leading bytes every key shares; `key_of(i)` gives key i of `count`.
template <class KeyOf>
std::size_t shared_prefix(std::size_t count, KeyOf key_of) {
  if (count == 0) return 0;
  const ByteSpan first = key_of(0);
  std::size_t shared = first.size();
  for (std::size_t i = 1; i < count && shared > 0; ++i) {
    const ByteSpan key = key_of(i);
    const std::size_t n = std::min(shared, key.size());
    std::size_t at = 0;
    while (at < n && key[at] == first[at]) ++at;
    shared = at;
  }
  return shared;
}

// Orders entries by their keys' bytes (unsigned, a proper prefix first), then
// by number; `key_of(number)` gives a key's bytes, all of whose first `skip`
// bytes agree, and an entry's prefix is read from the bytes after them.
template <class KeyOf>
struct KeyLess {
  KeyOf key_of;
  std::size_t skip = 0;
  bool operator()(const KeyEntry& a, const KeyEntry& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const ByteSpan x = key_of(a.number), y = key_of(b.number);
    // The eight bytes after the shared ones agree (a shorter key reads zeros past its end).
    const std::size_t shorter = std::min(x.size(), y.size());
    const std::size_t from = std::min<std::size_t>(skip + 8, shorter);
    const int c = shorter == from ? 0 : std::memcmp(x.data() + from, y.data() + from, shorter - from);
    if (c != 0) return c < 0;
    if (x.size() != y.size()) return x.size() < y.size();
    return a.number < b.number;
  }
};

template <class KeyOf>
KeyLess<KeyOf> key_less(KeyOf key_of, std::size_t skip = 0) {
  return KeyLess<KeyOf>{std::move(key_of), skip};
}

}  // namespace qv::exec::ops::order
