#pragma once
// The one-byte codes of the built-in window functions (row_number ...
// nth_value). The binder assigns them from a call's name; the executor
// dispatches on them. Header-only, like the other function codes.

#include <cstdint>
#include <string_view>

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

inline constexpr std::uint8_t kWindowFunctionCount = 11;

// The variant name of a code ("RowNumber", "NthValue", "None" for the code
// that means no window function); empty outside the enumeration.
constexpr std::string_view window_function_name(WindowFunction function) {
  constexpr std::string_view kNames[kWindowFunctionCount + 1] = {
      "RowNumber", "Rank",  "DenseRank", "PercentRank", "CumeDist",  "Ntile",
      "Lag",       "Lead",  "FirstValue", "LastValue",  "NthValue",  "None",
  };
  const auto code = static_cast<std::uint8_t>(function);
  return code <= kWindowFunctionCount ? kNames[code] : std::string_view{};
}

}  // namespace qv::sql
