#pragma once
// The executor's view of the database: the trees of tables and indexes with
// their layouts, a spill target, and the functions registered on the
// connection. The engine implements TreeCatalog; tests use a double over
// trees in memory. A tree's layout tells how a table's columns or an index's
// entry sit in the tree's rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "exec/batch.h"
#include "exec/params.h"
#include "exec/sink.h"
#include "exec/spill.h"
#include "scalar/user_function_body.h"
#include "sql/bound/column_use.h"
#include "sql/bound/schema_info.h"
#include "sql/plan/physical_plan.h"
#include "tree/tree.h"
#include "tree/types.h"
#include "value/value.h"

namespace qv::exec {

using sql::ColumnInfo;
using sql::IndexInfo;
using sql::IndexOrigin;
using sql::TableInfo;

struct TreeLayout {
  // For a table tree the leading tree columns that form the key (1: the row
  // id); for an index the key column count, with `ends_with_rowid`.
  std::size_t key_columns = 0;
  bool index = false;
  bool ends_with_rowid = false;
  // One slot per table column: where the tree stores it, if it does.
  std::vector<std::optional<std::uint64_t>> column_map;
  // The tree positions of the values that identify the table row.
  std::vector<std::uint64_t> identity;
  // Where the tree stores the row id, if it does.
  std::optional<std::uint64_t> rowid;
  // One per tree column: 0 integer, 1 real, 2 text, 3 anything.
  std::vector<std::uint8_t> classes;
  // Positions whose values order the tree when compared plainly (ascending,
  // BINARY); empty unless every key column is so.
  std::vector<std::uint64_t> plain_order;
  std::uint64_t width = 0;
  std::uint64_t tree_id = 0;
  // A virtual table's rows: the module's functions the statement calls, one
  // value each from position `functions_at` on, in this order.
  std::vector<sql::ColumnUse::ModuleCall> functions;
  std::uint64_t functions_at = 0;
};

struct BuiltLayout {
  std::vector<tree::ColumnSpec> columns;
  TreeLayout layout;
};

namespace layout {

// A rowid table: the row id, then every stored column but the row-id alias.
BuiltLayout rowid_table(const TableInfo& table);
// A WITHOUT ROWID table: the primary-key columns, then the rest.
Result<BuiltLayout> without_rowid(const TableInfo& table);
// An index of the table: its key columns, then the row id or the table's
// primary-key columns.
BuiltLayout index_layout(const TableInfo& table, const std::vector<sql::IndexColumnInfo>& columns,
                         std::uint64_t tree_id);
// The layout the table's kind calls for.
Result<BuiltLayout> of_table(const TableInfo& table);
// A virtual table's rows as the engine gives them: the columns the use reads
// (every one when it asks for all) in column order, the rowid when read, then
// one value per module function called.
TreeLayout virtual_table(const sql::ColumnUse& use, std::size_t table_width);
// BINARY for every collation name but NOCASE and RTRIM (in any case).
Collation collation_code(std::string_view name);

}  // namespace layout

// A virtual table asked for its rows under argument values: the table as
// the statement names it, the columns wanted of it, and the column each
// argument constrains (in argument order; -1 the rowid).
struct VirtualCall {
  std::string table;
  std::vector<std::uint64_t> columns;
  std::vector<std::int32_t> constrained;
  std::vector<sql::vtab::ConstraintOp> ops;  // the operator of each constraint, in argument order
  bool rowid = false;  // the rowid follows the columns
  // The module functions whose values follow: each name with its argument values.
  std::vector<std::pair<std::string, std::vector<Value>>> functions;
  std::uint64_t database = 0;  // the table's database slot
};

class TreeCatalog {
 public:
  virtual ~TreeCatalog() = default;
  virtual std::shared_ptr<spill::Spill> spill() { return nullptr; }
  virtual pool::Pool* pool_for(std::uint64_t tree_id) = 0;
  virtual tree::PagedTree* tree(std::uint64_t tree_id) = 0;
  virtual std::shared_ptr<const TreeLayout> layout(std::uint64_t tree_id) = 0;
  virtual expr::tree::ScalarBody user_scalar(std::string_view name, std::int32_t args) = 0;
  virtual bool user_scalar_is_deterministic(std::string_view name, std::int32_t args) = 0;
  virtual expr::tree::AggregateBody user_aggregate(std::string_view name, std::int32_t args) = 0;
  virtual bool case_sensitive_like() { return false; }

  // ---- virtual tables, recursive rows and vector indexes. The provided
  // answers: no such virtual table, no integrity answer, no index to scan in a
  // table's place, no queued rows, no vector index.
  // Pushes the virtual table's rows into the sink (constraint values read
  // with the parameters); false when this catalog holds no such table.
  virtual Result<bool> virtual_cursor(const TableInfo& table, const sql::AccessPath& access,
                                      physical::params::Params& params, const sql::ColumnUse& columns,
                                      ops::collect::Sink& sink);
  // The rows virtual_cursor pushes, collected; none when it answers false.
  virtual Result<std::optional<RowSet>> virtual_rows(const TableInfo& table, const sql::AccessPath& access,
                                                     physical::params::Params& params, const sql::ColumnUse& columns);
  // As virtual_rows, with values for the table's arguments (the provided answer ignores them).
  virtual Result<std::optional<RowSet>> virtual_rows_supplied(const TableInfo& table, const sql::AccessPath& access,
                                                              physical::params::Params& params,
                                                              const sql::ColumnUse& columns,
                                                              std::span<const OwnedDatum> supplied);
  // None when there is no such virtual table; else none for no problems or the problems found.
  virtual Result<std::optional<std::optional<std::string>>> module_integrity(std::string_view table);
  // Trees of indexes on the table that can serve a scan in its place.
  virtual std::vector<std::uint64_t> covering_candidates(std::uint64_t table_tree);
  // The rows queued for a recursive common table expression; none outside its loop.
  virtual const RowSet* recursive_rows(std::uint64_t cte);
  // The rowids a vector index of the table of that tree finds nearest the
  // query, best first; none when there is no such index.
  virtual Result<std::optional<std::vector<std::int64_t>>> vector_candidates(std::string_view index,
                                                                             std::uint64_t table_tree,
                                                                             const Value& query, std::uint64_t k);
  // Every row of the virtual table a lateral call names under the arguments; none when the connection has no such table.
  virtual Result<std::optional<RowSet>> virtual_rows_supplied(const VirtualCall&, std::span<const OwnedDatum>) {
    return std::optional<RowSet>();
  }
};

}  // namespace qv::exec
