#pragma once
// The catalog of a database in SQLite's file format, built from the rows of
// its sqlite_schema table: tables, views and virtual tables in row order with
// their indexes and triggers, the file's own sqlite_stat1 figures applied,
// the foreign-key plans made and the two schema-table aliases appended.
// Trigger rows whose table the file lacks come back beside it as strays.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "catalog/snapshot.h"
#include "sqlite-btree/schema_rows.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::load {

struct LoadedSqliteCatalog {
  DatabaseCatalog catalog;
  std::vector<sqlite::SchemaRow> strays;  // trigger rows of no table, in schema order
};

// The first error ends the load; an object that fails gives "in <kind>
// <name>: <its message>" ("object" for a table row) as message and detail.
Result<LoadedSqliteCatalog> load_database_catalog_with_strays(sqlite::Pager& pager, std::string_view name,
                                                              std::uint64_t database);
Result<DatabaseCatalog> load_database_catalog(sqlite::Pager& pager, std::string_view name, std::uint64_t database);

}  // namespace qv::load
