#pragma once
// The row id a key value seeks, after the row id's integer affinity: an
// integer, or the real -2^63, which the affinity leaves a real (no integer
// is converted from it) but which compares equal to the smallest row id.

#include <cstdint>
#include <limits>
#include <optional>

#include "tree/datum.h"
#include "value/value.h"

namespace qv::exec {

inline std::optional<std::int64_t> rowid_key(const Value& v) {
  if (v.storage_class() == StorageClass::Integer) return v.as_integer();
  if (v.storage_class() == StorageClass::Real && v.as_real() == -9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::min();
  return std::nullopt;
}

inline std::optional<std::int64_t> rowid_key(tree::Datum d) {
  if (d.is_integer()) return d.as_integer();
  if (d.kind() == tree::DatumKind::Real && d.as_real() == -9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::min();
  return std::nullopt;
}

}  // namespace qv::exec
