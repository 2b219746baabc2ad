#pragma once
// What the current database's buffer pool has done, as the nine aligned
// lines of .stats and of the statistics printed after each statement.

#include <string>
#include <vector>

namespace qv::cli {

struct Shell;

std::vector<std::string> stats_lines(Shell& shell);

}  // namespace qv::cli
