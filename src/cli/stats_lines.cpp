/*
 * Builds the statistics lines the shell prints after a statement when that setting is on, from the
 * counters of the current connection's database.
 */
#include "cli/stats_lines.h"

#include <cstdint>

#include "cli/shell.h"

namespace qv::cli {

namespace {

std::string stats_line(std::string_view label, std::uint64_t number) {
  std::string line(label);
  // The label fills 36 columns and one space follows, so the numbers line up: "Page cache hits:"
  // has 16 characters and gets 20 spaces of padding.
  if (line.size() < 36) line.append(36 - line.size(), ' ');
  line += ' ';
  line += std::to_string(number);
  return line;
}

}  // namespace

std::vector<std::string> stats_lines(Shell& shell) {
  const connect::Database& database = shell.current_connection().database.engine();
  const pool::PoolStats counters = database.cache_stats();
  // Fetches are derived as hits plus misses from the same counter copy, and stay at the maximum
  // instead of wrapping around.
  const std::uint64_t fetches =
      counters.hits > UINT64_MAX - counters.misses ? UINT64_MAX : counters.hits + counters.misses;
  return {
      stats_line("Page cache bytes:", database.pool_bytes()),
      stats_line("Page cache fetches:", fetches),
      stats_line("Page cache hits:", counters.hits),
      stats_line("Page cache misses:", counters.misses),
      stats_line("Page cache rewarms:", counters.rescues),
      stats_line("Frames cooled:", counters.cooled),
      stats_line("Frames evicted:", counters.evicted),
      stats_line("Pages read from the file:", counters.loads),
      stats_line("Pages written to the file:", counters.pages_written),
  };
}

}  // namespace qv::cli
