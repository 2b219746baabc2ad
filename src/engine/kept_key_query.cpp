#include "engine/kept_key_query.h"

#include "exec/plan/run.h"
#include "sql/plan/select_plan.h"

namespace qv::engine {

Result<std::vector<exec::dml::Row>> KeyQuerySlot::run(const std::shared_ptr<const exec::TreeLayout>& layout,
                                                      const Build& build, exec::TreeCatalog& catalog,
                                                      exec::physical::params::Params& params) {
  // A run entered while the slot's query runs (a trigger program running
  // the same statement) plans its own.
  if (in_use_) {
    QV_TRY(sql::BoundSelect query, build());
    const sql::PhysicalPlan plan = sql::plan::plan_select_with(query, {});
    QV_TRY(exec::physical::run::RunOutput output, exec::physical::run::run_select(plan, params, catalog));
    return std::move(output.rows);
  }
  QV_TRY(Held * held, held_for(layout, build, catalog));
  in_use_ = true;
  Result<exec::RowSet> rows = held->compiled.run(held->plan, catalog, held->prepared, params);
  in_use_ = false;
  if (!rows) {
    // Planned again at the next run: a failure may come from a stale form.
    held_.reset();
    return fail(std::move(rows.error()));
  }
  return std::move(*rows);
}

Result<KeyQuerySlot::Held*> KeyQuerySlot::held_for(const std::shared_ptr<const exec::TreeLayout>& layout,
                                                   const Build& build, exec::TreeCatalog& catalog) {
  if (!held_ || held_->layout != layout) {
    held_.reset();
    QV_TRY(sql::BoundSelect query, build());
    sql::PhysicalPlan plan = sql::plan::plan_select_with(query, {});
    QV_TRY(exec::physical::stages::Prepared prepared, exec::physical::run::prepare_any(plan, catalog));
    held_ = std::make_unique<Held>(Held{layout, std::move(plan), std::move(prepared), {}});
  }
  return held_.get();
}

Result<exec::dml::KeyList> KeyQuerySlot::run_keys(const std::shared_ptr<const exec::TreeLayout>& layout,
                                                  const Build& build, exec::TreeCatalog& catalog,
                                                  exec::physical::params::Params& params) {
  if (in_use_) {
    QV_TRY(std::vector<exec::dml::Row> rows, run(layout, build, catalog, params));
    return exec::dml::KeyList::owning(std::move(rows));
  }
  QV_TRY(Held * held, held_for(layout, build, catalog));
  exec::PackedRows packed;
  in_use_ = true;
  const Result<void> ran = held->compiled.run_packed(held->plan, catalog, held->prepared, params, packed);
  in_use_ = false;
  if (!ran) {
    // Planned again at the next run: a failure may come from a stale form.
    held_.reset();
    return fail(std::move(ran.error()));
  }
  return exec::dml::KeyList::unpacked(packed);
}

}  // namespace qv::engine
