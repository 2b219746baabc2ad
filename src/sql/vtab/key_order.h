#pragma once
// The order of two keys of values, as virtual-table modules sort their rows.

#include <vector>

#include "value/value.h"

namespace qv::sql::vtab {

// Whether key `a` sorts below key `b`: the first unequal pair over the
// shorter length decides, under BINARY; keys equal over that length (one a
// prefix of the other, or either empty) do not sort below.
bool key_sorts_below(const std::vector<Value>& a, const std::vector<Value>& b);

}  // namespace qv::sql::vtab
