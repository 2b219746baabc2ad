#pragma once
// The one-byte codes of the aggregate functions. The binder assigns them from a
// call's name; the executor dispatches on them. Header-only, like the other
// function codes.

#include <cstdint>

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

}  // namespace qv::sql
