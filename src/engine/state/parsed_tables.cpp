#include "engine/state/parsed_tables.h"

#include <algorithm>
#include <cstddef>

#include "catalog/catalog_tables.h"

namespace qv::engine {

bool ParsedTables::parsed_from(std::span<const paged::SchemaEntry> entries, std::span<const std::uint32_t> roots,
                               std::uint64_t database) const {
  if (!tables_ || database != database_ || entries.size() != statements_.size()) return false;
  if (!std::ranges::equal(roots, roots_)) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const paged::SchemaEntry& entry = entries[i];
    const Statement& kept = statements_[i];
    if (entry.kind != kept.kind || entry.name != kept.name || entry.table_name != kept.table_name ||
        entry.sql != kept.sql)
      return false;
  }
  return true;
}

Result<std::vector<sql::TableInfo>> ParsedTables::of(std::span<const paged::SchemaEntry> entries,
                                                     std::span<const std::uint32_t> roots, std::uint64_t database) {
  if (parsed_from(entries, roots, database)) return *tables_;
  tables_.reset();
  QV_TRY(std::vector<sql::TableInfo> tables, paged::tables_from_entries(entries, roots, database));
  statements_.clear();
  statements_.reserve(entries.size());
  for (const paged::SchemaEntry& entry : entries)
    statements_.push_back(Statement{entry.kind, entry.name, entry.table_name, entry.sql});
  roots_.assign(roots.begin(), roots.end());
  database_ = database;
  tables_ = tables;
  return tables;
}

}  // namespace qv::engine
