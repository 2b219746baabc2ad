#pragma once
// Which tables of a SQLite file the import leaves out as the storage of a
// virtual table: a known module's own shadow tables, and every
// "<name>_..." table beside a virtual table whose module it does not know.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "catalog/snapshot.h"
#include "sqlite-reader/sqlite_file.h"

namespace qv::engine::import {

struct VirtualTables {
  std::set<std::string> shadows;              // ASCII lower case
  std::vector<std::string> unknown_modules;   // the virtual tables' names

  bool is_shadow(std::string_view name) const;
};

VirtualTables virtual_tables_of(const DatabaseCatalog& catalog);
// The same of an open SQLite file, its catalog read through its pager.
Result<VirtualTables> virtual_tables_of(sqlite::SqliteFile& file);

}  // namespace qv::engine::import
