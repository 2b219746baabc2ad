/*
 * Drains a SELECT into a store through a sink, then feeds that store to the cached insert as its
 * row source. hold_selected makes the store and insert_held consumes it, so the halves can be
 * called apart; insert_selected runs them back to back.
 */
#include "exec/write/selected_insert.h"

#include <cstdint>

#include "exec/plan/run.h"
#include "exec/sink.h"
#include "exec/write/source_rows.h"
#include "sql/plan/select_plan.h"

namespace qv::exec::dml::insert::selected {
namespace {

// The SELECT's rows into the store as they are made.
class Holding final : public ops::collect::Sink {
 public:
  // Keeps references only, so the store and the catalog must outlive the run that pushes into this
  // sink.
  Holding(HeldRows& rows, TreeCatalog& catalog) : rows_(rows), catalog_(catalog) {}
  Result<bool> push(const Batch& batch) override {
    for (std::uint64_t r = 0; r < batch.logical_rows(); ++r) {
      // Each row is made owned before it goes to the store, because the store is read long after
      // the batch is gone.
      QV_TRY(OwnedRow row, batch::owned_row(batch, r));
      QV_TRY_VOID(rows_.add(row, catalog_));
    }
    return false;
  }
  // Nothing is left to flush, as push has already handed each row to the store.
  Result<void> finish() override { return {}; }
  Result<void> reset() override { return {}; }

 private:
  HeldRows& rows_;
  TreeCatalog& catalog_;
};

}  // namespace

bool inserts_held_rows(const sql::BoundInsert& statement) {
  return statement.table && statement.table->kind == sql::TableKind::Table;
}

Result<HeldRows> hold_selected(const sql::BoundSelect& select, TreeCatalog& catalog,
                               physical::params::Params& params) {
  HeldRows selected;
  const sql::PhysicalPlan plan = sql::plan::plan_select_with(select, {});
  QV_TRY(physical::stages::Prepared prepared, physical::run::prepare_any(plan, catalog));
  Holding holding(selected, catalog);
  QV_TRY_VOID(physical::run::run_any_into(plan, catalog, prepared, params, holding));
  return selected;
}

Result<WriteOutcome> insert_held(const sql::BoundInsert& statement, HeldRows& rows, WriteTarget& target,
                                 physical::params::Params& params, cached::CacheCell& cell) {
  // Reading through this source advances the caller's store itself, so the rows it yields are used
  // up.
  HeldSourceRows source(rows);
  return cached::insert_cached_from(statement, target, params, source, cell);
}

Result<WriteOutcome> insert_selected(const sql::BoundInsert& statement, const sql::BoundSelect& select,
                                     WriteTarget& target, physical::params::Params& params, cached::CacheCell& cell) {
  QV_TRY(HeldRows selected, hold_selected(select, target.catalog(), params));
  return insert_held(statement, selected, target, params, cell);
}

}  // namespace qv::exec::dml::insert::selected
