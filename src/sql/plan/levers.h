#pragma once
// The planner switches a plan is made under: a set bit switches a strategy
// off or carries a connection pragma. The word is passed to every planning
// call and kept in the plan, so that the executor and EXPLAIN QUERY PLAN see
// what the plan was made under.

#include <cstdint>
#include <string>
#include <vector>

namespace qv::sql {

struct Levers {
  static constexpr std::uint32_t kCoveringIndex = 0x01;   // no index path is made covering
  static constexpr std::uint32_t kIndexedWrite = 0x02;    // UPDATE and DELETE scan the whole table
  static constexpr std::uint32_t kOrderedWalk = 0x04;     // ORDER BY always sorts
  static constexpr std::uint32_t kStreamingGroup = 0x08;  // GROUP BY and DISTINCT always use temporary trees
  static constexpr std::uint32_t kFusedBytecode = 0x10;   // the executor's; never consulted here
  static constexpr std::uint32_t kCacheBypass = 0x20;     // the statement cache's; no meaning here
  static constexpr std::uint32_t kNoHashJoins = 0x40;     // PRAGMA automatic_index = OFF
  static constexpr std::uint32_t kReverseUnordered = 0x80;  // PRAGMA reverse_unordered_selects = ON

  std::uint32_t bits = 0;

  constexpr Levers() = default;
  constexpr explicit Levers(std::uint32_t word) : bits(word) {}

  constexpr bool has(std::uint32_t bit) const { return (bits & bit) != 0; }

  // The names of the set strategy bits (0x01 to 0x10) in bit order:
  // "covering-index", "indexed-write", "ordered-walk", "streaming-group",
  // "fused-bytecode".
  std::vector<std::string> names_disabled() const;

  friend constexpr bool operator==(Levers, Levers) = default;
};

}  // namespace qv::sql
