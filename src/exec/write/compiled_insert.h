#pragma once
// An INSERT compiled once against its table's layout: where each column's
// value comes from, the rowid's source, the upsert clauses, RETURNING and the
// table's declarations, over the statement's row space. The row-at-a-time
// road, the bulk build and the cached insert share it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exec/write/declarations.h"
#include "exec/write/rowid.h"
#include "exec/write/source_rows.h"
#include "exec/write/write.h"

namespace qv::exec::dml::insert {

struct ColumnSource {
  std::optional<std::uint64_t> slot;
  sql::InsertValue::Kind kind = sql::InsertValue::Kind::Source;
  std::uint64_t position = 0;
  expr::tree::EvalPtr eval;
  // The only reader of its source position, which is not the rowid's: the
  // value may be moved out of a source row the insert owns.
  bool sole = false;
};

struct CompiledUpsert {
  std::vector<std::pair<std::uint64_t, expr::tree::EvalPtr>> set;
  expr::tree::EvalPtr where;
};

struct CompiledInsert {
  std::shared_ptr<const TreeLayout> layout;
  std::unique_ptr<RowSpace> space;
  std::vector<ColumnSource> columns;
  std::optional<std::uint64_t> rowid_position;
  expr::tree::EvalPtr rowid_eval;
  std::vector<CompiledUpsert> upserts;
  std::vector<expr::tree::EvalPtr> returning;
  WriteDeclarations declarations;
};

Result<CompiledInsert> compile_insert(const sql::BoundInsert& statement, std::shared_ptr<const TreeLayout> layout,
                                      WriteTarget& target, physical::params::Params& params);
// The rows to insert: the supplied ones, or the VALUES rows evaluated.
Result<std::vector<Row>> source_rows(const sql::BoundInsert& statement, const RowSpace& space,
                                     physical::params::Params& params, TreeCatalog& catalog,
                                     std::optional<std::vector<Row>> supplied);
// The value at a position of a source row, NULL past its end.
OwnedDatum value_at(const Row& row, std::uint64_t position);
// The rowid value the row gives, before an automatic one is chosen.
Result<OwnedDatum> given_rowid(const CompiledInsert& compiled, const Row& source);
// One table row from one source row: values, rowid, generated columns.
Result<Row> new_row(const TableInfo& table, const CompiledInsert& compiled, const Row& source,
                    std::optional<std::int64_t>& cache, RowidKeys& keys);
Result<void> evaluate_generated(const CompiledInsert& compiled, Row& row, const Row* excluded = nullptr);
// Affinities, then generated columns and affinities again.
Result<void> fill_row(const CompiledInsert& compiled, Row& row, const Row* excluded = nullptr);
// Whether the expression calls last_insert_rowid() anywhere in it.
bool calls_last_insert_rowid(const sql::BoundExpr& expr);
Result<WriteOutcome> insert_rows(const sql::BoundInsert& statement, WriteTarget& target,
                                 physical::params::Params& params, const std::vector<Row>& rows, std::uint32_t depth,
                                 Action action, const CompiledInsert& compiled);
// The same over rows read one at a time, each once.
Result<WriteOutcome> insert_rows(const sql::BoundInsert& statement, WriteTarget& target,
                                 physical::params::Params& params, SourceRows& rows, std::uint32_t depth,
                                 Action action, const CompiledInsert& compiled);
// The same over rows the caller gives up: their values are moved into the
// table rows instead of copied.
Result<WriteOutcome> insert_taken_rows(const sql::BoundInsert& statement, WriteTarget& target,
                                       physical::params::Params& params, std::span<Row> rows, std::uint32_t depth,
                                       Action action, const CompiledInsert& compiled);
// insert_at over rows read one at a time into a table (not a view).
Result<WriteOutcome> insert_at_from(const sql::BoundInsert& statement, WriteTarget& target,
                                    physical::params::Params& params, SourceRows& rows, std::uint32_t depth,
                                    Action action);

}  // namespace qv::exec::dml::insert
