/*
 * Lists the names of the set strategy bits by testing each entry of a fixed table in turn, so
 * names follow table order and other bits add nothing.
 */
#include "sql/plan/levers.h"

#include <array>
#include <utility>

namespace qv::sql {

std::vector<std::string> Levers::names_disabled() const {
  static constexpr std::array<std::pair<std::uint32_t, const char*>, 5> kNames = {{
      {kCoveringIndex, "covering-index"},
      {kIndexedWrite, "indexed-write"},
      {kOrderedWalk, "ordered-walk"},
      {kStreamingGroup, "streaming-group"},
      {kFusedBytecode, "fused-bytecode"},
  }};
  std::vector<std::string> names;
  for (const auto& [bit, name] : kNames) {
    if (has(bit)) names.emplace_back(name);
  }
  return names;
}

}  // namespace qv::sql
