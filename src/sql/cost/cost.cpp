/*
 * Supplies rough sizes and row counts for weighing one access path against another. Column widths
 * are small relative units rather than bytes, and index_is_narrower() adds them up to compare an
 * index entry with a full row.
 */
#include "sql/cost/cost.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace qv::sql::cost {
namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  // An unsigned sum smaller than an operand has wrapped, so the maximum is returned.
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

double entry_share(std::uint64_t entry_columns, std::uint64_t row_columns) {
  const std::uint64_t entry =
      entry_columns == std::numeric_limits<std::uint64_t>::max() ? entry_columns : entry_columns + 1;
  const double row = row_columns == 0 ? 1.0 : static_cast<double>(row_columns);
  // Three entry columns of an eight-column row give 4 / 8 = 0.5; one of ten gives 0.2, raised to
  // 0.25.
  return std::clamp(static_cast<double>(entry) / row, 0.25, 1.0);
}

std::uint32_t column_width(const ColumnInfo& column) {
  if (column.declared_type.empty()) return 1;
  switch (column.affinity) {
    case Affinity::Numeric:
    case Affinity::Integer:
    case Affinity::Real:
      return 1;
    default:
      break;
  }
  std::string type = column.declared_type;
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (type.size() < 4) return 16;
  const std::size_t at = type.find("char");
  // A declared TEXT column ends here with 16.
  if (at == std::string::npos) return 16;
  std::size_t digit = at;
  while (digit < type.size() && !is_digit(type[digit])) ++digit;
  if (digit == type.size()) return 1;
  std::uint64_t n = 0;
  for (std::size_t i = digit; i < type.size() && is_digit(type[i]); ++i) {
    n = n * 10 + static_cast<std::uint64_t>(type[i] - '0');
    // Stopping here also keeps n far from overflowing on a long run of digits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return 1;
  }
  // VARCHAR(40) gives 40 / 4 + 1 = 11, and the cap holds the result to 255.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n / 4, 254) + 1);
}

bool index_is_narrower(const TableInfo& table, const IndexInfo& index) {
  if (table.without_rowid) return true;
  std::uint32_t row = 0;
  for (const ColumnInfo& column : table.columns) row += column_width(column);  // wraps, as stored widths do
  // Without an alias column the rowid counts as one more unit; the entry gets one as well below.
  if (!table.rowid_alias) row = saturating_add(row, 1);
  std::uint32_t entry = 0;
  for (const IndexColumnInfo& key : index.columns) {
    const bool plain = key.column && !key.expr_sql && *key.column < table.columns.size();
    entry += plain ? column_width(table.columns[*key.column]) : 1;
  }
  entry = saturating_add(entry, 1);
  // Equal widths do not count as narrower: in a table with a single TEXT column, an index on it
  // compares 17 with 17.
  return entry < row;
}

double default_equality_rows(std::uint64_t prefix_columns, double table_rows) {
  static constexpr std::array<double, 6> kCeilings = {20, 18, 15, 13, 11, 10};
  const std::uint64_t k = prefix_columns == 0 ? 0 : prefix_columns - 1;
  const double ceiling = k < kCeilings.size() ? kCeilings[k] : 10.0;
  // Two prefix columns give at most 18 rows, but a five-row table gives 5. Zero columns count as
  // one.
  return std::min(ceiling, std::max(table_rows, 1.0));
}

double table_rows(const TableInfo& table) {
  if (!table.analysed_rows) return kUnanalysedRows;
  // An analysed count of zero is raised to one row.
  return *table.analysed_rows > 0 ? static_cast<double>(*table.analysed_rows) : 1.0;
}

}  // namespace qv::sql::cost
