#pragma once
// The bound UPDATE and DELETE.

#include "sql/bound.h"

namespace qv::sql {

struct BoundUpdate {
  friend bool operator==(const BoundUpdate&, const BoundUpdate&) = default;
};

struct BoundDelete {
  friend bool operator==(const BoundDelete&, const BoundDelete&) = default;
};

}  // namespace qv::sql
