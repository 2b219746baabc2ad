#pragma once
// Where each full-text column's value sits in a content row: in the table's
// own `%_content` row (id first, column c at c + 1) or, with an external
// content table, at that table's column of the same name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/bound/catalog_view.h"

namespace qv::vtab::fts5 {

// One position per full-text column, -1 when not found. An external content
// table is looked up in the catalog under the database's name; its row
// reads as a rowid table's stored row: the rowid first, then each stored
// column but the INTEGER PRIMARY KEY, which reads as the rowid. Without a
// catalog, for a table the catalog lacks or one WITHOUT ROWID, every
// position is -1.
std::vector<std::int32_t> content_column_map(const std::optional<std::string>& content_table,
                                             std::span<const std::string> column_names,
                                             const sql::CatalogView* catalog, std::string_view database);

}  // namespace qv::vtab::fts5
