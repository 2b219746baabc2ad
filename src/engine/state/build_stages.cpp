/*
 * Formats the stage times as one line, pairing times with labels by index, so both must keep one
 * order and one length.
 */
#include "engine/state/build_stages.h"

#include <cstddef>
#include <cstdio>

namespace qv::engine {

std::string BuildStages::text() const {
  static constexpr const char* kPieces[] = {"scan ",  " ms, sort ",    " ms, unique ", " ms, flatten ",
                                            " ms, pack ", " ms, catalog ", " ms, seal "};
  std::string line;
  for (std::size_t i = 0; i < nanos.size(); ++i) {
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", static_cast<double>(nanos[i]) / 1'000'000.0);
    line += kPieces[i];
    line += number;
  }
  // Each later label closes the unit before it; the last number gets its own.
  return line + " ms";
}

}  // namespace qv::engine
