#pragma once
// A column's affinity applied to a value being written: REAL makes an
// integer result real; a failed conversion leaves the value as it was.

#include "value/affinity.h"
#include "value/value.h"

namespace qv::exec::declared {

Value convert_affinity(const Value& value, Affinity affinity);

}  // namespace qv::exec::declared
