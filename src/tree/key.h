#pragma once
// The tagged key form: each datum as self-delimiting bytes whose plain byte
// order (unsigned, a proper prefix first) is the key order, under the
// column's collation. Keys are only ever encoded and compared, never decoded.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"
#include "value/collation.h"

namespace qv::tree {

// A probe key: the borrowed datums of a row's key columns.
struct Key {
  std::span<const Datum> datums;
  // No Integer of the key has a magnitude above 2^53.
  bool numeric_is_exact() const;
};

namespace key {

// The bytes of a number's tagged form.
inline constexpr std::size_t kNumberBytes = 18;

// Writes the tagged form of an integer, the bytes encode_into appends for
// it, to the kNumberBytes bytes at `out`.
void write_integer(std::int64_t value, std::uint8_t* out);

// The most bytes the tagged form of a text or blob of `size` bytes takes
// under BINARY: its tag, every byte escaped, and the close.
constexpr std::size_t bytes_bound(std::size_t size) { return 3 + 2 * size; }

// Writes the tagged form of a text or blob under BINARY, the bytes
// encode_into appends for it, to `out`, which has room for bytes_bound of
// its size; gives the bytes written.
std::size_t write_bytes(const Datum& datum, std::uint8_t* out);

// Appends the tagged form of one datum under BINARY.
void encode_into(const Datum& datum, ByteVec& out);
// Appends the tagged form under a collation (it changes only texts).
void encode_into_with(const Datum& datum, const Collation& collation, ByteVec& out);
ByteVec encode(std::span<const Datum> datums);
// Each datum under its column's collation; BINARY past the end of the list.
ByteVec encode_with(std::span<const Datum> datums, std::span<const Collation> collations);

// Whether texts under the collation have key bytes in its order: every
// built-in collation does, a user comparator does not.
bool has_key_bytes(const Collation& collation);
// ERROR when a key column's collation has no key bytes; trees refuse such keys.
Result<void> check_key_collation(std::size_t column, const Collation& collation);

}  // namespace key
}  // namespace qv::tree
