/*
 * Lays names out down columns, trying one row first and adding rows until the grid fits the width.
 * Each trial measures the columns anew from the character counts, and the lines are built once the
 * row count is settled.
 */
#include "cli/name_grid.h"

#include <algorithm>

#include "cli/text.h"

namespace qv::cli {

namespace {

constexpr std::size_t kGridWidth = 80;
constexpr std::size_t kGap = 5;

std::vector<std::size_t> column_widths(const std::vector<std::size_t>& widths, std::size_t rows) {
  // Rounds up: 7 names in 3 rows need (7 + 3 - 1) / 3 = 3 columns, the last holding one name.
  std::vector<std::size_t> columns((widths.size() + rows - 1) / rows, 0);
  for (std::size_t i = 0; i < widths.size(); ++i) columns[i / rows] = std::max(columns[i / rows], widths[i]);
  return columns;
}

std::size_t grid_width(const std::vector<std::size_t>& columns) {
  std::size_t total = kGap * (columns.size() - 1);
  for (std::size_t width : columns) total += width;
  return total;
}

}  // namespace

std::vector<std::string> layout_in_columns(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  if (names.empty()) return lines;
  std::vector<std::size_t> widths;
  widths.reserve(names.size());
  for (const std::string& name : names) widths.push_back(text::char_count(name));
  std::size_t rows = 1;
  std::vector<std::size_t> columns = column_widths(widths, rows);
  while (rows < names.size() && grid_width(columns) > kGridWidth) columns = column_widths(widths, ++rows);
  for (std::size_t row = 0; row < rows; ++row) {
    std::string line;
    for (std::size_t at = row; at < names.size(); at += rows) {
      line += names[at];
      // Pads only when a name follows in this row.
      if (at + rows < names.size()) line.append(columns[at / rows] - widths[at] + kGap, ' ');
    }
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qv::cli
