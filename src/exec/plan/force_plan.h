#pragma once
// A plan-forcing hint: each flag gives up one of the executor's own operator
// choices for the plain alternative. All false is the default hint, under
// which every choice is the executor's own.

#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::exec::physical::catalog {

struct ForcePlan {
  bool scan = false;       // a single full scan stays on the table (no covering index instead)
  bool sort = false;       // ORDER BY with LIMIT is a full sort, never a top-N
  bool distinct = false;   // DISTINCT is always hashed
  bool hashgroup = false;  // GROUP BY never streams
  bool noskip = false;     // SELECT DISTINCT never becomes a skip scan

  // Comma-separated names, white space around them ignored, ASCII case
  // folded; an unknown name fails with code 21.
  static Result<ForcePlan> parse(std::string_view text);
  // "default" and one entry per flag, each with that flag alone.
  static std::vector<std::pair<std::string_view, ForcePlan>> alternatives();

  friend bool operator==(const ForcePlan&, const ForcePlan&) = default;
};

}  // namespace qv::exec::physical::catalog
