#pragma once
// ANALYZE: the row count of every ordinary table and, for each of its
// indexes, how many rows on average share each prefix of the key, kept as
// decimal texts in the database's sqlite_stat1 table (tbl, idx, stat), which
// the catalog reads back for the planner. Also the removal of the rows a
// DROP leaves without a subject, and the rows of one table read back.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/state.h"
#include "sql/bound/bound_directive.h"

namespace qv::engine::maintenance {

// Runs ANALYZE inside the running statement: the old rows of the analysed
// tables go, the new ones follow the largest rowid left.
Result<void> analyze(DatabaseState& db, const sql::BoundDirective::Analyze& directive);

// The stat text of `rows` rows with the given counts of distinct key
// prefixes (one per key column): the row count, then per prefix the rounded
// up average of rows sharing one value, a near-unique 2 written as 1.
std::string stat_text(std::uint64_t rows, std::span<const std::uint64_t> distinct);

// The tree id of the main database's sqlite_stat1, when it has one.
std::optional<std::uint64_t> stat1_tree(DatabaseState& db);

// Deletes, through the running transaction, every sqlite_stat1 row for which
// `pick` holds on its tbl and idx (each present when it is text).
using StatisticsPick = std::function<bool(std::optional<std::string_view> tbl, std::optional<std::string_view> idx)>;
Result<void> delete_statistics(DatabaseState& db, const StatisticsPick& pick);

// The statistics rows left for a DROP: every row of the table (or of the
// index), names matched ASCII case-insensitively. A DROP of sqlite_stat1
// itself removes nothing.
Result<void> forget_statistics_of(DatabaseState& db, const sql::BoundDirective::Drop& drop);

// The rows whose tbl is the name byte for byte, in stored order: idx when it
// is text, and stat (empty when it is not text). A read failure ends the list.
struct StatisticsRow {
  std::optional<std::string> index;
  std::string stat;
  friend bool operator==(const StatisticsRow&, const StatisticsRow&) = default;
};
std::vector<StatisticsRow> statistics(DatabaseState& db, std::string_view table);

}  // namespace qv::engine::maintenance
