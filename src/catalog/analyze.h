#pragma once
// ANALYZE statistics of a SQLite-format file, measured by walking its trees:
// the rows of "sqlite_stat1" for one table, the row count and, per index,
// the average number of rows sharing each prefix of the key.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sql/bound/schema_info.h"

namespace qv::sqlite {
class Pager;
}

namespace qv::analyze {

struct StatisticRow {
  std::string table;
  std::string stat;
  std::optional<std::string> index;
  friend bool operator==(const StatisticRow&, const StatisticRow&) = default;
};

// One row per index of the table, in order, or one for the table alone when it has none.
Result<std::vector<StatisticRow>> measure(sqlite::Pager& pager, const sql::TableInfo& table);

}  // namespace qv::analyze
