#pragma once
// The copy of one logical row of a batch into an owned row of a given width,
// which the joins build their output rows from.

#include <cstdint>

#include "base/result.h"
#include "exec/batch.h"

namespace qv::exec::join {

// Columns past the batch's width are NULL; a wider batch is cut to `width`.
Result<OwnedRow> joined_rows(const Batch& batch, std::uint64_t row, std::uint64_t width);

// Join kinds shared by every join: the outer row's columns come first.
enum class Kind : std::uint8_t { Inner = 0, Left = 1, Right = 2, Full = 3, Semi = 4, Anti = 5 };
inline bool keeps_inner(Kind k) { return (static_cast<std::uint8_t>(k) & 6) == 2; }   // right or full
inline bool keeps_outer(Kind k) { return (static_cast<std::uint8_t>(k) | 2) == 3; }   // left or full

}  // namespace qv::exec::join
