/*
 * Finds, for each full-text column, the index to read in a content row. A table with its own
 * content needs only an offset, while an external one is matched by name, ignoring case.
 */
#include "ext/fts5/content_columns.h"

namespace qv::vtab::fts5 {

std::vector<std::int32_t> content_column_map(const std::optional<std::string>& content_table,
                                             std::span<const std::string> column_names,
                                             const sql::CatalogView* catalog, std::string_view database) {
  std::vector<std::int32_t> map(column_names.size(), -1);
  if (!content_table) {
    for (std::size_t c = 0; c < map.size(); ++c) map[c] = static_cast<std::int32_t>(c + 1);
    return map;
  }
  if (catalog == nullptr) return map;
  const sql::TableInfo* table = catalog->find_table(database, sql::fold_name(*content_table));
  if (table == nullptr || table->without_rowid) return map;
  // Positions in the external row: for columns (a, id INTEGER PRIMARY KEY, b) this gives 1, 0, 2.
  // A column that is not stored keeps -1 and takes no position, so those after it do not shift.
  std::vector<std::int32_t> stored(table->columns.size(), -1);
  std::int32_t next = 1;
  for (std::size_t i = 0; i < table->columns.size(); ++i) {
    if (table->rowid_alias && *table->rowid_alias == i) stored[i] = 0;
    else if (table->columns[i].is_stored()) stored[i] = next++;
  }
  for (std::size_t c = 0; c < map.size(); ++c) {
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      if (sql::equals_ignoring_case(table->columns[i].name, column_names[c])) {
        map[c] = stored[i];
        break;
      }
    }
  }
  return map;
}

}  // namespace qv::vtab::fts5
