#include "exec/write/cached_insert.h"

#include "exec/expr/tree.h"
#include "exec/params.h"
#include "exec/write/kept_write.h"

namespace qv::exec::dml::insert::cached {
namespace {

std::optional<std::vector<std::uint32_t>> bare_parameters(const sql::BoundExprList& row) {
  std::vector<std::uint32_t> numbers;
  for (const sql::BoundExpr& e : row) {
    const auto* parameter = std::get_if<sql::BoundExpr::Parameter>(&e.node);
    if (!parameter) return std::nullopt;
    numbers.push_back(parameter->number);
  }
  return numbers;
}

// The row of bound values, each as a parameter's evaluation gives it.
Result<Row> parameter_row(const physical::params::Params& params, const std::vector<std::uint32_t>& numbers) {
  auto slots = params.slots()->lock();
  if (slots.broken()) return fail(physical::params::broken_slots());
  Row row;
  row.reserve(numbers.size());
  for (const std::uint32_t number : numbers)
    row.push_back(expr::tree::Computed::from_value(slots->read(number == 0 ? 1 : number)).into_owned());
  return row;
}

}  // namespace

Result<WriteOutcome> insert_cached(const sql::BoundInsert& statement, WriteTarget& target,
                                   physical::params::Params& params, std::optional<std::vector<Row>> supplied,
                                   CacheCell& cell) {
  const Action action = action_of(statement.conflict);
  const TableInfo& table = *statement.table;
  if (table.kind == sql::TableKind::View) return insert(statement, target, params, std::move(supplied));
  auto run = [&]() -> Result<WriteOutcome> {
    const auto* values = std::get_if<sql::BoundInsertSource::Rows>(&statement.source.value);
    const bool one_row = values && (supplied ? supplied->size() == 1 : values->rows.size() == 1);
    const bool only_keys = std::ranges::all_of(statement.triggers, [](const sql::BoundTrigger& t) { return t.foreign_key; });
    target.set_immediate_key_checks(one_row && only_keys);
    QV_TRY(std::shared_ptr<const TreeLayout> layout, target::table_layout(target, table));
    TreeCatalog& catalog = target.catalog();
    std::shared_ptr<const CachedInsert> entry = cell.entry;
    const bool valid = entry && entry->reusable && entry->compiled.layout == layout &&
                       entry->length_limit == params.context.length_limit &&
                       entry->case_sensitive_like == catalog.case_sensitive_like() &&
                       entry->affinity_flag == params.connection_flags.second;
    if (!valid) {
      const std::uint64_t reads = params.reads();
      auto fresh = std::make_shared<CachedInsert>();
      QV_TRY(fresh->compiled, compile_insert(statement, layout, target, params));
      if (values) {
        fresh->values.emplace();
        for (const sql::BoundExprList& list : values->rows) {
          std::vector<expr::tree::EvalPtr> compiled_row;
          for (const sql::BoundExpr& e : list) {
            QV_TRY(expr::tree::EvalPtr eval, fresh->compiled.space->compile(e, params, catalog));
            compiled_row.push_back(std::move(eval));
          }
          fresh->values->push_back(std::move(compiled_row));
        }
        if (values->rows.size() == 1) fresh->parameters = bare_parameters(values->rows.front());
      }
      fresh->slots = params.slots();
      fresh->length_limit = params.context.length_limit;
      fresh->case_sensitive_like = catalog.case_sensitive_like();
      fresh->affinity_flag = params.connection_flags.second;
      fresh->reusable = params.reads() == reads;
      entry = std::move(fresh);
      if (entry->reusable) cell.entry = entry;
    } else {
      share_subquery_slots(params, entry->slots);
      entry->compiled.space->use_run(catalog, params);
    }
    std::vector<Row> rows;
    if (supplied || !entry->values) {
      if (supplied) rows = std::move(*supplied);
    } else if (entry->parameters) {
      QV_TRY(Row row, parameter_row(params, *entry->parameters));
      rows.push_back(std::move(row));
    } else {
      for (const auto& compiled_row : *entry->values) {
        Row row;
        for (const expr::tree::EvalPtr& eval : compiled_row) {
          QV_TRY(OwnedDatum value, entry->compiled.space->evaluate_empty(*eval));
          row.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
      }
    }
    return insert_rows(statement, target, params, rows, 0, action, entry->compiled);
  };
  Result<WriteOutcome> done = run();
  if (!done) return fail(map_unwind(std::move(done.error()), action));
  return done;
}

}  // namespace qv::exec::dml::insert::cached
