#pragma once
// Operations on statements for tools and introspection rather than the
// prepare-and-step road: the parameters of a text, planning, describing and
// running read-only statements outside the plan cache, a compiled
// statement's description, and the tables a statement uses.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/plan_cache.h"
#include "engine/state.h"
#include "exec/batch.h"
#include "exec/params.h"
#include "sql/plan/physical_plan.h"

namespace qv::engine::statement_tools {

// The parameters the first statement of the text declares, from a fresh
// parse (the plan cache is not touched).
Result<std::uint32_t> parameter_count(DatabaseState& db, std::string_view text);
// (name, number) pairs; a numbered parameter without a name is "?" and its number.
Result<std::vector<std::pair<std::string, std::uint32_t>>> parameter_names(DatabaseState& db,
                                                                            std::string_view text);
// The plan of a read-only statement; any other fails with the text and
// " is not a read-only statement".
Result<sql::PhysicalPlan> plan(DatabaseState& db, std::string_view text);
Result<std::vector<std::string>> describe(DatabaseState& db, std::string_view text);
struct Rows {
  exec::RowSet rows;
  std::vector<std::string> names;
};
Result<Rows> run(DatabaseState& db, std::string_view text);
Result<Rows> run_with(DatabaseState& db, std::string_view text, exec::physical::params::Params& params);
// A read of one table run with its first result column replaced by the
// table's row id: for a table whose rowid, _rowid_ and oid are all column
// names, so that no name in the text reaches the row id.
Result<Rows> run_reading_rowid(DatabaseState& db, std::string_view text);
// The lines that describe a statement compiled through the plan cache.
Result<std::vector<std::string>> describe_cached(DatabaseState& db, std::string_view text);

// The (type, name) rows of the tables a statement uses, and the table it writes.
struct TablesUsed {
  std::vector<std::pair<std::string, std::string>> tables;  // type "table" or "view", name
  std::optional<std::string> written;
};
Result<TablesUsed> tables_used(DatabaseState& db, std::string_view text);

// One run of a compiled statement, timed in two halves (nanoseconds): first
// bringing it up to date with the catalog and finding its rows, then
// applying it. The statement's rows are dropped. This engine's write path
// finds and changes rows in one pass, so a write's finding is timed with
// its applying.
struct Timed {
  unsigned __int128 finding = 0;
  unsigned __int128 applying = 0;
};
Result<Timed> execute_timed(DatabaseState& db, std::shared_ptr<const CompiledStatement> compiled,
                            exec::physical::params::Params& params);

// Whether the text carries an encryption key (PRAGMA key or rekey, ATTACH
// ... KEY): such a statement is never kept in the plan cache.
bool carries_a_key(std::string_view text);

}  // namespace qv::engine::statement_tools
