#pragma once
// Value equality as the maintenance passes count it: the same kind and the
// same value, no collation taking part. Integers by value, reals by numeric
// comparison (a NaN equals nothing), texts and blobs by their bytes.

#include <algorithm>
#include <span>

#include "tree/datum.h"

namespace qv::engine::maintenance {

inline bool same_value(const tree::Datum& a, const tree::Datum& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case tree::DatumKind::Null: return true;
    case tree::DatumKind::Integer: return a.as_integer() == b.as_integer();
    case tree::DatumKind::Real: return a.as_real() == b.as_real();
    case tree::DatumKind::Text:
    case tree::DatumKind::Blob: return std::ranges::equal(a.bytes(), b.bytes());
  }
  return false;
}

inline bool same_values(std::span<const tree::Datum> a, std::span<const tree::Datum> b) {
  return std::ranges::equal(a, b, same_value);
}

}  // namespace qv::engine::maintenance
