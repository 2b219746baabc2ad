#pragma once
// The one-byte codes of the aggregate functions. The binder assigns them from a
// call's name; the executor dispatches on them. Header-only, like the other
// function codes.

#include <cstdint>
#include <string_view>

namespace qv::sql {

enum class AggregateFunction : std::uint8_t {
  Count = 0,
  Sum = 1,
  Total = 2,
  Avg = 3,
  Min = 4,
  Max = 5,
  GroupConcat = 6,       // group_concat, string_agg
  JsonGroupArray = 7,
  JsonbGroupArray = 8,
  JsonGroupObject = 9,
  JsonbGroupObject = 10,
  Median = 11,
  GeopolyGroupBbox = 12,
  VectorSum = 13,        // sum or total over a vector column; no name of its own
  VectorAvg = 14,        // avg over a vector column; no name of its own
  Percentile = 15,
  PercentileCont = 16,
  PercentileDisc = 17,
  External = 18,         // an aggregate registered by the application
  None = 19,             // not an aggregate
};

inline constexpr std::uint8_t kAggregateFunctionCount = 19;

// The variant name of a code ("Count", "External", "None" for the code that
// means no aggregate); empty outside the enumeration.
constexpr std::string_view aggregate_function_name(AggregateFunction function) {
  constexpr std::string_view kNames[kAggregateFunctionCount + 1] = {
      "Count",          "Sum",          "Total",          "Avg",           "Min",
      "Max",            "GroupConcat",  "JsonGroupArray", "JsonbGroupArray", "JsonGroupObject",
      "JsonbGroupObject", "Median",     "GeopolyGroupBbox", "VectorSum",   "VectorAvg",
      "Percentile",     "PercentileCont", "PercentileDisc", "External",    "None",
  };
  const auto code = static_cast<std::uint8_t>(function);
  return code <= kAggregateFunctionCount ? kNames[code] : std::string_view{};
}

}  // namespace qv::sql
