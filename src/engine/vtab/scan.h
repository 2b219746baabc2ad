#pragma once
// Reading a virtual table: the constraints offered to the module's index
// question, its answer turned into a filter call, and every constraint the
// module did not take on checked again on each row it gives.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "exec/params.h"
#include "ext/vtab/module.h"
#include "sql/plan/physical_plan.h"
#include "tree/types.h"
#include "value/collation.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::vtab {

// One constraint as offered: its values are known for usable constraints
// (one value, or an IN list's values).
struct Offered {
  std::int32_t column = 0;  // -1: the rowid
  ::qv::vtab::ConstraintOp op = ::qv::vtab::ConstraintOp::Eq;
  bool usable = false;
  bool in_list = false;
  std::vector<Value> values;
};

// A constraint the engine tests on each row: the row value at `position`
// against any of the candidates.
struct RowCheck {
  std::vector<Value> candidates;
  Collation collation = Collation::Binary;
  std::size_t position = 0;
  ::qv::vtab::ConstraintOp op = ::qv::vtab::ConstraintOp::Eq;
};

inline constexpr std::size_t kBatchRows = 2048;

// The constraints a planned virtual-table scan offers, the values of the
// usable ones evaluated (an IN list's without NULLs).
Result<std::vector<Offered>> offered_of(DatabaseState& db, const sql::AccessPath::VirtualScan& path,
                                        exec::physical::params::Params& params);

// Whether the row passes every check; MISUSE for an operator the engine cannot test.
Result<bool> row_passes(std::span<const Value> row, std::span<const RowCheck> checks, bool case_sensitive_like);

// What a scan gives per row: the declared columns `columns` in that order,
// then the rowid when `rowid` is set, then the module functions' values.
struct ScanShape {
  std::vector<std::size_t> columns;
  bool rowid = false;
  // Then one value per call of the module's functions: its name and argument values.
  std::vector<std::pair<std::string, std::vector<Value>>> functions;
};

using RowConsumer = std::function<Result<bool>(tree::OwnedRow row)>;

// Scans the table (of database `database`, whose state holds its shadow
// tables) under the constraints and the wanted order; each passing row goes
// to `consume` until it answers false.
Result<void> scan_table(DatabaseState& db, std::uint64_t database, ::qv::vtab::VirtualTable& table,
                        std::vector<Offered> offered,
                        const std::vector<::qv::vtab::IndexOrderTerm>& order, const ScanShape& shape,
                        const RowConsumer& consume);

// The connected table under the name, or a fresh instance of an eponymous
// module kept in `temporary`; none when the name is neither.
Result<::qv::vtab::VirtualTable*> find_table(DatabaseState& db, std::uint64_t database, std::string_view name,
                                             std::unique_ptr<::qv::vtab::VirtualTable>& temporary);

}  // namespace qv::engine::vtab
