/*
 * Joins each outer row to the rows a virtual table gives for it. push takes the batch a row at a
 * time, gathers that row's joined rows in a list of its own and sends them to next_ before the
 * next outer row starts. Nothing is carried from one push to the next, so finish and reset have
 * only to pass the call on.
 */
#include "exec/join/lateral_module.h"

#include "exec/errors.h"
#include "exec/join/joined_rows.h"
#include "exec/join/store.h"
#include "exec/sort/row.h"

namespace qv::exec::lateral {

LateralModule::LateralModule(VirtualCall call, std::vector<expr::tree::EvalPtr> guards,
                             std::vector<expr::tree::EvalPtr> arguments, expr::tree::EvalPtr residual,
                             std::uint64_t module_width, bool left, TreeCatalog& catalog, ops::collect::SinkPtr next)
    : call_(std::move(call)), guards_(std::move(guards)), arguments_(std::move(arguments)),
      residual_(std::move(residual)), module_width_(module_width), left_(left), catalog_(catalog),
      next_(std::move(next)) {}

Result<bool> LateralModule::push(const Batch& batch) {
  const std::uint64_t n = batch.logical_rows();
  const std::uint64_t outer_width = batch.width();
  for (std::uint64_t r = 0; r < n; ++r) {
    bool pass = true;
    for (const expr::tree::EvalPtr& guard : guards_) {
      QV_TRY(expr::tree::Computed v, guard->value(batch, r));
      if (!ops::row::is_true(v.get())) {
        pass = false;
        break;
      }
    }
    if (!pass) continue;  // also in a LEFT join: the outer row produces nothing
    std::vector<OwnedDatum> arguments;
    for (const expr::tree::EvalPtr& argument : arguments_) {
      QV_TRY(expr::tree::Computed v, argument->value(batch, r));
      arguments.push_back(std::move(v).into_owned());
    }
    QV_TRY(std::optional<RowSet> rows, catalog_.virtual_rows_supplied(call_, arguments));
    if (!rows) return fail(errors::unhandled("a virtual table the caller does not have"));
    // Without module rows an inner join has nothing to send, so the outer row is not even copied;
    // a LEFT join goes on to the NULL extension below.
    if (rows->empty() && !left_) continue;
    QV_TRY(OwnedRow outer, join::joined_rows(batch, r, outer_width));
    RowSet kept;
    for (OwnedRow& module_row : *rows) {
      OwnedRow joined = outer;
      // The residual and the sinks after it read columns by position, so every module row gets the
      // same width: at width 3, a row of 2 values gains a NULL.
      module_row.resize(module_width_);
      for (OwnedDatum& d : module_row) joined.push_back(std::move(d));
      if (residual_) {
        std::vector<Vector> columns;
        for (const OwnedDatum& d : joined) columns.push_back(Vector::constant(d.view()));
        const Batch one{std::move(columns), 1, std::nullopt};
        QV_TRY(expr::tree::Computed v, residual_->value(one, 0));
        if (!ops::row::is_true(v.get())) continue;
      }
      kept.push_back(std::move(joined));
    }
    // kept is also empty when the residual refused every module row. outer is still whole here,
    // because the loop above only copied it.
    if (kept.empty() && left_) {
      outer.resize(outer_width + module_width_);
      kept.push_back(std::move(outer));
    }
    QV_TRY(bool stop, join::store::emit_any_rows(kept, *next_));
    if (stop) return true;
  }
  return false;
}

}  // namespace qv::exec::lateral
