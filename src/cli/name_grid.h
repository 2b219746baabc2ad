#pragma once
// Names laid out down columns in as few rows as fit 80 characters, as
// .tables and .indexes print them.
#include <string>
#include <vector>

namespace qv::cli {

// The lines of the grid; no line ends in spaces. Widths count characters.
std::vector<std::string> layout_in_columns(const std::vector<std::string>& names);

}  // namespace qv::cli
