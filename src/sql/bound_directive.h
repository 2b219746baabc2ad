#pragma once
// The bound directive: every statement kind other than SELECT, INSERT, UPDATE
// and DELETE.

#include "sql/bound.h"

namespace qv::sql {

struct BoundDirective {
  friend bool operator==(const BoundDirective&, const BoundDirective&) = default;
};

}  // namespace qv::sql
