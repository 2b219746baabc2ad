#pragma once
// The one-byte codes of the built-in window functions (row_number ...
// nth_value). The binder assigns them from a call's name; the executor
// dispatches on them. Header-only, like the other function codes.

#include <cstdint>

namespace qv::sql {

enum class WindowFunction : std::uint8_t {
  RowNumber = 0,
  Rank = 1,
  DenseRank = 2,
  PercentRank = 3,
  CumeDist = 4,
  Ntile = 5,
  Lag = 6,
  Lead = 7,
  FirstValue = 8,
  LastValue = 9,
  NthValue = 10,
  None = 11,  // not a window function
};

}  // namespace qv::sql
