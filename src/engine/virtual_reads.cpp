// The executor's reads of virtual tables (DatabaseState's TreeCatalog
// members): a table of a module is scanned through its module (vtab/scan.h),
// a table that looks at the engine itself through the rows the engine makes
// for it (introspection/engine_rows.h).

#include "base/budget.h"
#include "engine/engine_tables.h"
#include "engine/introspection/engine_rows.h"
#include "engine/state.h"
#include "engine/vtab/scan.h"
#include "exec/constant.h"
#include "exec/sort/collect.h"
#include "exec/plan/run.h"
#include "sql/plan/select_plan.h"

namespace qv::engine {
namespace {

// Rows go to the sink in batches; true once the sink asked to stop.
class Batcher {
 public:
  explicit Batcher(exec::ops::collect::Sink& sink) : sink_(&sink) {}
  Result<bool> add(tree::OwnedRow row) {
    rows_.push_back(std::move(row));
    if (rows_.size() < vtab::kBatchRows) return true;
    return flush();
  }
  Result<bool> flush() {
    if (rows_.empty()) return true;
    QV_TRY_VOID(budget::check());  // cancelled or past its time: once per batch
    QV_TRY(bool stopped, exec::ops::collect::emit_rows(rows_, *sink_));
    rows_.clear();
    return !stopped;
  }

 private:
  exec::ops::collect::Sink* sink_;
  std::vector<tree::OwnedRow> rows_;
};

}  // namespace

Result<bool> DatabaseState::virtual_cursor(const exec::TableInfo& table, const sql::AccessPath& access,
                                              exec::physical::params::Params& params, const sql::ColumnUse& columns,
                                              exec::ops::collect::Sink& sink) {
  const auto* path = access.as<sql::AccessPath::VirtualScan>();
  if (!path) return false;
  std::unique_ptr<::qv::vtab::VirtualTable> temporary;
  QV_TRY(::qv::vtab::VirtualTable * found, vtab::find_table(*this, table.database, table.name, temporary));
  if (!found && !is_engine_table(table.folded)) return false;
  QV_TRY(std::vector<vtab::Offered> offered, vtab::offered_of(*this, *path, params));
  std::vector<::qv::vtab::IndexOrderTerm> order;
  for (const sql::VirtualOrder& term : path->order) order.push_back({term.column, term.descending});
  // The shape of the executor's layout for the table's rows.
  const exec::TreeLayout layout = exec::layout::virtual_table(columns, table.columns.size());
  vtab::ScanShape shape;
  for (std::size_t c = 0; c < layout.column_map.size(); ++c)
    if (layout.column_map[c]) shape.columns.push_back(c);
  shape.rowid = layout.rowid.has_value();
  for (const sql::ColumnUse::ModuleCall& call : layout.functions) {
    std::vector<Value> values;
    for (const sql::BoundExpr& argument : call.arguments) {
      QV_TRY(Value v, exec::constant::literal_value(argument, params));
      values.push_back(std::move(v));
    }
    shape.functions.emplace_back(call.name, std::move(values));
  }
  Batcher batcher(sink);
  // A row of no columns still counts: it carries one NULL past the columns the statement reads.
  const bool pad = layout.width == 0;
  if (!found) {
    QV_TRY(std::optional<exec::RowSet> rows, introspection::engine_scan(*this, table, offered, shape));
    if (!rows) return false;
    for (tree::OwnedRow& row : *rows) {
      if (pad) row.push_back(tree::OwnedDatum::null());
      QV_TRY(bool more, batcher.add(std::move(row)));
      if (!more) return true;
    }
    QV_TRY(bool more, batcher.flush());
    (void)more;
    return true;
  }
  QV_TRY_VOID(vtab::scan_table(*this, table.database, *found, std::move(offered), order, shape, [&](tree::OwnedRow row) {
    if (pad) row.push_back(tree::OwnedDatum::null());
    return batcher.add(std::move(row));
  }));
  QV_TRY(bool more, batcher.flush());
  (void)more;
  return true;
}

Result<std::optional<exec::RowSet>> DatabaseState::virtual_rows_supplied(const exec::VirtualCall& call,
                                                                           std::span<const tree::OwnedDatum> arguments) {
  std::unique_ptr<::qv::vtab::VirtualTable> temporary;
  QV_TRY(::qv::vtab::VirtualTable * found, vtab::find_table(*this, call.database, call.table, temporary));
  const sql::TableInfo* engine_table = nullptr;
  if (!found)
    for (const sql::TableHandle& t : engine_tables())
      if (t->folded == sql::fold_name(call.table)) engine_table = t.get();
  if (!found && !engine_table) return std::optional<exec::RowSet>();
  // The executor hands the values of the usable constraints, those that
  // read the outer row among them.
  std::vector<vtab::Offered> offered;
  for (std::size_t i = 0; i < call.constrained.size(); ++i) {
    vtab::Offered o;
    o.column = call.constrained[i];
    if (i < call.ops.size()) o.op = call.ops[i];
    o.usable = true;
    if (i < arguments.size()) {
      QV_TRY(Value v, exec::expr::value_of(arguments[i].view()).into_owned());
      o.values.push_back(std::move(v));
    } else {
      o.values.push_back(Value::null());
    }
    offered.push_back(std::move(o));
  }
  vtab::ScanShape shape;
  for (std::uint64_t c : call.columns) shape.columns.push_back(static_cast<std::size_t>(c));
  shape.rowid = call.rowid;
  shape.functions = call.functions;
  if (engine_table) {
    QV_TRY(std::optional<exec::RowSet> rows, introspection::engine_scan(*this, *engine_table, offered, shape));
    return std::optional<exec::RowSet>(rows ? std::move(*rows) : exec::RowSet{});
  }
  exec::RowSet rows;
  QV_TRY_VOID(vtab::scan_table(*this, call.database, *found, std::move(offered), {}, shape, [&](tree::OwnedRow row) -> Result<bool> {
    rows.push_back(std::move(row));
    return true;
  }));
  return std::optional<exec::RowSet>(std::move(rows));
}

}  // namespace qv::engine
