#pragma once
// The help of the dot-commands: the table of summary and continuation lines
// (",", a hidden command's summary) and the usage texts of four commands.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

struct UsageText {
  std::string_view command;
  std::string_view text;
};

extern const std::array<std::string_view, 122> HELP_LINES;
extern const std::array<UsageText, 4> USAGE_TEXTS;

// The lines .help prints for its first argument word (none: the summaries).
std::vector<std::string> dot_help_lines(const std::vector<std::string>& arguments);

}  // namespace qv::cli
