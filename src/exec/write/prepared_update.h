#pragma once
// An UPDATE of a table compiled once: its row space, SET list, recomputed
// generated columns, RETURNING and declarations. A prepared update lives in a
// slot of the compiled statement and is reused while the table's layout is
// the same object and the parameters' settings it was built under hold.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exec/write/declarations.h"
#include "exec/write/kept_write.h"
#include "exec/write_target.h"
#include "sql/bound/bound_update.h"

namespace qv::exec::dml::update {

struct PreparedUpdate : KeptWrite {
  // Without FROM: (slot, value) per assignment with a slot; with FROM
  // every assignment keeps its place and its value comes from the key row.
  std::vector<std::pair<std::optional<std::uint64_t>, expr::tree::EvalPtr>> set;
  std::vector<std::uint64_t> written;  // the slots the SET list writes
  std::vector<std::uint8_t> writes_slot;  // by slot: 1 when the SET list writes it
  std::vector<std::pair<std::uint64_t, expr::tree::EvalPtr>> generated;
  std::vector<expr::tree::EvalPtr> returning;
  WriteDeclarations declarations;
  bool from = false;
  // No SET value or generated column holds a subquery: deciding a row's
  // new values reads no table or index.
  bool decides_without_reads = false;
  // No FROM, no generated column, no declaration past affinities and NOT
  // NULL, and no SET value for a key column: a row's new values may be
  // decided over its stored values, borrowed (new_values_over).
  bool decides_over_values = false;
};

// Holds at most one prepared update for a compiled statement.
struct PreparedSlot {
  std::shared_ptr<const PreparedUpdate> prepared;
};

Result<std::shared_ptr<const PreparedUpdate>> prepare(const sql::BoundUpdate& statement, WriteTarget& target,
                                                      physical::params::Params& params,
                                                      std::shared_ptr<const TreeLayout> layout);
// The slot's prepared update when it may serve this run, else a fresh one
// (kept in the slot when preparing read no parameter).
Result<std::shared_ptr<const PreparedUpdate>> take_or_prepare(const sql::BoundUpdate& statement, WriteTarget& target,
                                                              physical::params::Params& params,
                                                              std::shared_ptr<const TreeLayout> layout,
                                                              PreparedSlot& slot);

// Affinities, generated columns, affinities again.
Result<void> complete_row(const PreparedUpdate& prepared, Row& row);
// The rowid slot made an integer: "datatype mismatch" when it cannot be.
Result<void> check_rowid(const TableInfo& table, Row& row);
// The new row of an UPDATE without FROM: the SET values over the old row.
Result<Row> new_row(const PreparedUpdate& prepared, const Row& old_row);
// The same into `row`, whose values' buffers are reused from row to row.
Result<void> new_row_into(const PreparedUpdate& prepared, const Row& old_row, Row& row);
// The same over the old row's values, borrowed (from its leaf).
Result<void> new_row_from_values(const PreparedUpdate& prepared, std::span<const Datum> old_row, Row& row);

// The values an UPDATE that decides over values gives a row, as the
// row-by-row road would write them: the old row's values with the SET
// values, owned by `fresh`, in their slots and every value with its
// affinity (a converted one owned by `converted`). False when the row needs
// the row-by-row road's checks: a NULL for a NOT NULL column, a row that may
// pass the length limit, a rowid that is not an integer.
Result<bool> new_values_over(const PreparedUpdate& prepared, const TableInfo& table, std::span<const Datum> old_row,
                             std::vector<Datum>& values, std::vector<OwnedDatum>& fresh,
                             std::vector<OwnedDatum>& converted);

}  // namespace qv::exec::dml::update
