#include "ext/fts5/content_columns.h"

namespace qv::vtab::fts5 {

std::vector<std::int32_t> content_column_map(const std::optional<std::string>& content_table,
                                             std::span<const std::string> column_names,
                                             const sql::StaticCatalog* catalog) {
  std::vector<std::int32_t> map(column_names.size(), -1);
  if (!content_table) {
    for (std::size_t c = 0; c < map.size(); ++c) map[c] = static_cast<std::int32_t>(c + 1);
    return map;
  }
  if (catalog == nullptr) return map;
  const sql::TableInfo* table = catalog->table_named(sql::fold_name(*content_table));
  if (table == nullptr) return map;
  for (std::size_t c = 0; c < map.size(); ++c) {
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      if (sql::equals_ignoring_case(table->columns[i].name, column_names[c])) {
        map[c] = static_cast<std::int32_t>(i);
        break;
      }
    }
  }
  return map;
}

}  // namespace qv::vtab::fts5
