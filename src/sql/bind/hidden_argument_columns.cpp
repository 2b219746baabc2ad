/*
 * Scans a table's columns once and turns the hidden ones into argument slots, reading the binder
 * only for its collations.
 */
#include "sql/bind/hidden_argument_columns.h"

#include "sql/bind/binding.h"

namespace qv::sql::bind {

std::vector<HiddenArgumentColumn> hidden_argument_columns(const TableInfo& table, const Binding& binder) {
  std::vector<HiddenArgumentColumn> out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const ColumnInfo& column = table.columns[i];
    if (!column.hidden) continue;
    HiddenArgumentColumn argument;
    // Counts all columns: if only columns 1 and 3 are hidden, the positions are 1 and 3.
    argument.position = static_cast<std::uint16_t>(i);
    argument.affinity = column.affinity;
    argument.collation = collation_by_name(binder.collations, column.collation).value_or(Collation::Binary);
    out.push_back(argument);
  }
  return out;
}

}  // namespace qv::sql::bind
