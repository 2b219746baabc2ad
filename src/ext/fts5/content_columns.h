#pragma once
// Where each full-text column's value sits in a content row: in the table's
// own `%_content` row (id first, column c at c + 1) or, with an external
// content table, at that table's column of the same name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/bound/catalog_view.h"

namespace qv::vtab::fts5 {

// One position per full-text column, -1 when not found. With an external
// content table but no catalog every position is -1; a table the catalog
// lacks gives -1 everywhere.
std::vector<std::int32_t> content_column_map(const std::optional<std::string>& content_table,
                                             std::span<const std::string> column_names,
                                             const sql::StaticCatalog* catalog);

}  // namespace qv::vtab::fts5
