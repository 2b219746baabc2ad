#pragma once
// The tree columns a statement's reading of a source needs, as a mask of
// tree positions: every one when a column past the 64th is read, the row's
// identity only when the row id is read.

#include <cstdint>

#include "exec/catalog.h"
#include "sql/bound/column_use.h"

namespace qv::exec {

inline std::uint64_t tree_columns_mask(const sql::ColumnUse& use, const TreeLayout& layout) {
  if (use.every_column) return ~std::uint64_t{0};
  std::uint64_t mask = 0;
  auto keep = [&](std::uint64_t position) {
    if (position < 64) mask |= std::uint64_t{1} << position;
  };
  // A count or a scan of other columns builds no key column.
  if (use.rowid)
    for (std::uint64_t position : layout.identity) keep(position);
  for (const sql::ColumnNumber column : use.columns)
    if (column < layout.column_map.size() && layout.column_map[column]) keep(*layout.column_map[column]);
  return mask;
}

}  // namespace qv::exec
