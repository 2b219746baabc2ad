#pragma once
// TempTriggers: the temporary triggers on tables of other databases. A
// temporary trigger on a table of another database (named in its ON clause,
// or a main or attached table of that name with no temp table of it) is kept
// in temp's catalog and fires from that table's description: as the catalog
// view is assembled, the session's temp catalog gives its triggers whose
// table is not a temp table (keep), and they are placed on their tables, the
// main ones first, else the attached ones (place).

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "catalog/schema_entry.h"
#include "catalog/snapshot.h"
#include "sql/bound/schema_info.h"

namespace qv::engine {

class TempTriggers {
 public:
  void clear() { kept_.clear(); }
  // Keeps, out of the temp catalog's entries, the triggers whose table is not
  // one of the temp tables (or that name another database than temp); the
  // first trigger text that does not parse is the error.
  Result<void> keep(const std::vector<paged::SchemaEntry>& entries, const std::vector<sql::TableInfo>& temp_tables);
  // Adds each kept trigger to its table: the database its ON clause names,
  // else main, else the first attached database holding the table.
  void place(std::vector<sql::TableInfo>& main_tables, std::vector<DatabaseCatalog>& others) const;

 private:
  struct Kept {
    std::optional<std::string> database;  // as the ON clause names it, folded
    std::string table;                    // folded
    sql::TriggerInfo trigger;
  };
  std::vector<Kept> kept_;
};

}  // namespace qv::engine
