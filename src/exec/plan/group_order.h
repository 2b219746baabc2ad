#pragma once
// Whether the groups a hashing GROUP BY passes on already stand in the
// ORDER BY's order: the hash aggregate hands its groups on in key order,
// ascending or (every key) descending, so an ORDER BY of the leading GROUP
// BY keys ascending, or of every key descending, each under its key's
// collation with NULLs where its direction puts them by default, needs no
// sort after it.

#include <optional>

#include "sql/plan/physical_plan.h"

namespace qv::exec::rowop {

// Whether the groups go out descending; none when the ORDER BY asks for
// more than the key order gives.
std::optional<bool> key_order_answers(const sql::BoundSelect& select);

}  // namespace qv::exec::rowop
