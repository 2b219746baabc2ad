#pragma once
// One row of an own-format file's catalog tree: an object's kind, names,
// stored CREATE text, root page and the four numbers the engine records
// about its tree. The tree keys rows by an integer id.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "tree/datum.h"
#include "tree/types.h"

namespace qv::paged {

enum class SchemaKind : std::uint8_t { Table = 0, Index = 1, View = 2, Trigger = 3 };

struct SchemaEntry {
  SchemaKind kind = SchemaKind::Table;  // a virtual table is a table
  std::string name;
  std::string table_name;
  std::string sql;  // empty for an automatic index
  std::uint64_t root = 0;
  std::uint64_t first_leaf = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t row_count = 0;
  std::uint64_t tree_id = 0;

  friend bool operator==(const SchemaEntry&, const SchemaEntry&) = default;
};

// The catalog tree's id and its single integer key column.
inline constexpr std::uint64_t kCatalogTreeId = 1;
inline constexpr std::size_t kCatalogKeyColumns = 1;

// The ten columns: id, type, name, tbl_name, rootpage, sql, first_leaf,
// leaf_count, row_count, tree_id.
std::vector<tree::ColumnSpec> schema_layout();
// The row of entry `id`, in column order.
tree::OwnedRow catalog_row(std::int64_t id, const SchemaEntry& entry);
// The entry a row holds (column 0 is not read); CORRUPT on a malformed row.
Result<SchemaEntry> entry_from_row(std::span<const tree::Datum> row);

}  // namespace qv::paged
