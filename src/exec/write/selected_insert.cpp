#include "exec/write/selected_insert.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exec/plan/run.h"
#include "exec/sink.h"
#include "exec/write/held_rows.h"
#include "sql/plan/select_plan.h"

namespace qv::exec::dml::insert::selected {
namespace {

// The SELECT's rows into the store as they are made.
class Holding final : public ops::collect::Sink {
 public:
  Holding(HeldRows& rows, TreeCatalog& catalog) : rows_(rows), catalog_(catalog) {}
  Result<bool> push(const Batch& batch) override {
    for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
      QV_TRY(OwnedRow row, batch::owned_row(batch, r));
      QV_TRY_VOID(rows_.add(row, catalog_));
    }
    return false;
  }
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }

 private:
  HeldRows& rows_;
  TreeCatalog& catalog_;
};

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

bool inserts_in_slices(const sql::BoundInsert& statement) {
  // AUTOINCREMENT's sequence is written once the rows are in, and not when
  // a FAIL stops the statement part way: one pass keeps that.
  return statement.table && statement.table->kind == sql::TableKind::Table && !statement.table->autoincrement &&
         statement.triggers.empty() && statement.replace_triggers.empty();
}

Result<WriteOutcome> insert_selected(const sql::BoundInsert& statement, const sql::BoundSelect& select,
                                     WriteTarget& target, physical::params::Params& params, cached::CacheCell& cell) {
  TreeCatalog& catalog = target.catalog();
  HeldRows selected;
  {
    const sql::PhysicalPlan plan = sql::plan::plan_select_with(select, {});
    QV_TRY(physical::stages::Prepared prepared, physical::run::prepare_any(plan, catalog));
    Holding holding(selected, catalog);
    QV_TRY_VOID(physical::run::run_any_into(plan, catalog, prepared, params, holding));
  }
  WriteOutcome total;
  // One pass at least, as for a SELECT that gives no row.
  for (bool first = true;; first = false) {
    std::vector<Row> slice;
    while (slice.size() < kSliceRows) {
      QV_TRY(std::optional<OwnedRow> row, selected.next_owned());
      if (!row) break;
      slice.push_back(std::move(*row));
    }
    if (slice.empty() && !first) break;
    const bool last = slice.size() < kSliceRows;
    QV_TRY(WriteOutcome part, cached::insert_cached(statement, target, params, std::move(slice), cell));
    total.count = saturating_sum(total.count, part.count);
    if (part.last_rowid) total.last_rowid = part.last_rowid;
    while (true) {
      QV_TRY(std::optional<OwnedRow> returned, part.returning.next_owned());
      if (!returned) break;
      QV_TRY_VOID(total.returning.add(*returned, catalog));
    }
    if (last) break;
  }
  return total;
}

}  // namespace qv::exec::dml::insert::selected
