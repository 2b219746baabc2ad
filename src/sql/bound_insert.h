#pragma once
// The bound INSERT.

#include "sql/bound.h"

namespace qv::sql {

struct BoundInsert {
  friend bool operator==(const BoundInsert&, const BoundInsert&) = default;
};

}  // namespace qv::sql
