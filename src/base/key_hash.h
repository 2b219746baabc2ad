#pragma once
// Hashes for the keys of in-memory hash tables.
//
// `keyed_hash` is SipHash-1-3 under the table's own pair of keys. Every table
// whose keys come from rows (stored values a file or a caller controls) uses
// it: without the secret keys nobody can choose many keys that collide.
// `key_hash` is a fast multiplicative hash with no key; it is invertible, so
// crafted inputs collide at will, and it suits only keys nobody outside picks.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/siphash.h"

namespace qv::hash {

// The multiplicative hash of a byte string: the length seeds the state, then
// every 8-byte word (little-endian, the last one padded with zeros) is mixed
// in with two multiplications and a rotation.
inline std::uint64_t key_hash(std::string_view key) {
  constexpr std::uint64_t kG = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t kK = 0x517cc1b727220a95ULL;
  constexpr std::uint64_t kS = 0x2f9836e4e44152aaULL;
  const auto* p = reinterpret_cast<const std::uint8_t*>(key.data());
  std::size_t n = key.size();
  const std::uint64_t b = static_cast<std::uint64_t>(n) * kG;
  std::uint64_t h = (b ^ kS) * kK;
  const auto mix = [&](std::uint64_t w) { h = (std::rotl(h, 5) ^ (w * kG)) * kK; };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    mix(w);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
    mix(w);
  }
  return (std::rotl(h, 5) ^ b) * kK;
}
inline std::uint64_t key_hash(std::span<const std::uint8_t> key) {
  return key_hash(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// SipHash-1-3 under the keys of the key's length as 8 little-endian bytes,
// then its bytes.
inline std::uint64_t keyed_hash(const SipKeys& keys, std::string_view key) {
  SipHasher h(keys);
  h.write_u64(key.size());
  h.write(key);
  return h.finish();
}
inline std::uint64_t keyed_hash(const SipKeys& keys, std::span<const std::uint8_t> key) {
  return keyed_hash(keys, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}
// SipHash-1-3 under the keys of the integer's 8 little-endian bytes.
inline std::uint64_t keyed_hash(const SipKeys& keys, std::uint64_t key) {
  SipHasher h(keys);
  h.write_u64(key);
  return h.finish();
}

// A new pair of keys for a new table. Each thread seeds its source once from
// the operating system's random bytes; every call then gives different keys,
// which nobody without the seed can predict.
SipKeys table_keys();

// The hasher of the executor's hash tables: made with fresh keys, so every
// table hashes differently, and a table keeps its keys for its whole life
// (growing it rehashes every entry under the same keys). Byte-string keys are
// hashed length first, integer keys as their 8 bytes; lookups by
// std::string_view into a table of std::string keys are allowed.
class KeyedHasher {
 public:
  using is_transparent = void;

  KeyedHasher() : keys_(table_keys()) {}
  explicit KeyedHasher(const SipKeys& keys) : keys_(keys) {}

  std::size_t operator()(std::string_view key) const { return static_cast<std::size_t>(keyed_hash(keys_, key)); }
  std::size_t operator()(std::span<const std::uint8_t> key) const {
    return static_cast<std::size_t>(keyed_hash(keys_, key));
  }
  std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(keyed_hash(keys_, key)); }
  std::size_t operator()(std::int64_t key) const { return (*this)(static_cast<std::uint64_t>(key)); }

  const SipKeys& keys() const { return keys_; }

 private:
  SipKeys keys_;
};

}  // namespace qv::hash
