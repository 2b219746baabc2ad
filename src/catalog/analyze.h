#pragma once
// ANALYZE statistics of a SQLite-format file, measured by walking its trees:
// the rows of "sqlite_stat1" for one table, the row count and, per index,
// the average number of rows sharing each prefix of the key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A statistics text read back: the row count and, per key prefix, the
// average number of rows sharing it (each at least 1).
struct ParsedStat {
  std::int64_t rows = 0;
  std::vector<std::int64_t> prefix;
  friend bool operator==(const ParsedStat&, const ParsedStat&) = default;
};
// Never fails: a piece that is not a whole decimal number reads as 0.
ParsedStat parse_stat(std::string_view text);

}  // namespace qv::analyze
