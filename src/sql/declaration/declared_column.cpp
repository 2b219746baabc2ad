/*
 * Builds DeclaredColumn values in steps: a hidden column starts as a visible one, and typed()
 * takes a column by value and replaces type and affinity together, leaving name and hidden flag
 * alone.
 */
#include "sql/declaration/declared_column.h"

#include <utility>

namespace qv::sql {

DeclaredColumn DeclaredColumn::visible(std::string_view name) {
  DeclaredColumn column;
  column.name = std::string(name);
  column.affinity = affinity::for_column(std::string_view{});
  return column;
}

DeclaredColumn DeclaredColumn::hidden_column(std::string_view name) {
  DeclaredColumn column = visible(name);
  column.hidden = true;
  return column;
}

DeclaredColumn DeclaredColumn::typed(DeclaredColumn column, std::string_view type) {
  column.declared_type = std::string(type);
  column.affinity = affinity::for_column(type);
  return column;
}

}  // namespace qv::sql
