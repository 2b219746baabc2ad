/*
 * Encodes, and compares by value, keys whose columns each have their own collation, with columns
 * past the end of the collation list taken as BINARY.
 */
#include "exec/rowkey/row_keys.h"

#include "tree/key.h"
#include "tree/types.h"

namespace qv::exec::rowkey {

namespace {
Collation at(std::span<const Collation> collations, std::size_t i) {
  return i < collations.size() ? collations[i] : Collation::Binary;
}
}  // namespace

// One collation without key bytes rules out byte comparison for the whole key; an empty list
// passes.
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
  // With all shared columns equal the shorter key sorts first: (1) comes before (1, 2).
  return a.size() <=> b.size();
}

}  // namespace qv::exec::rowkey
