#include "exec/write/cached_insert.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "exec/expr/tree.h"
#include "exec/params.h"
#include "exec/write/kept_write.h"
#include "scalar/builtin.h"
#include "sql/functions/scalar_function.h"
#include "value/value.h"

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
  for (const std::uint32_t number : numbers) {
    const Value value = slots->read(number == 0 ? 1 : number);
    row.push_back(OwnedDatum::from(value));
  }
  return row;
}

// A literal's value, or none for any other expression.
std::optional<Value> literal_value(const sql::BoundExpr& e) {
  if (std::holds_alternative<sql::BoundExpr::Null>(e.node)) return Value::null();
  if (const auto* x = std::get_if<sql::BoundExpr::Integer>(&e.node)) return Value::integer(x->value);
  if (const auto* x = std::get_if<sql::BoundExpr::Real>(&e.node)) return Value::real(x->value);
  if (const auto* x = std::get_if<sql::BoundExpr::Text>(&e.node)) return Value::borrowed_text(std::string_view(x->bytes));
  if (const auto* x = std::get_if<sql::BoundExpr::Blob>(&e.node))
    return Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(x->bytes.data()), x->bytes.size()));
  return std::nullopt;
}

// The fewest bytes a row of these expressions takes as one record, as far
// as they tell without being evaluated: literal blobs, and the blobs of
// zeroblob() and randomblob() whose literal arguments fix their size
// (zeroblob(1e9)). Blobs alone, as no column's affinity shortens them. A row
// whose floor passes the length limit is refused before any of its values
// is made.
std::uint64_t record_floor(const sql::BoundExprList& row) {
  std::uint64_t size = 1;
  for (const sql::BoundExpr& e : row) {
    size += 1;
    if (const auto* blob = std::get_if<sql::BoundExpr::Blob>(&e.node)) size += blob->bytes.size();
    const auto* call = std::get_if<sql::BoundExpr::Function>(&e.node);
    if (!call || (call->func != sql::ScalarFunction::ZeroBlob && call->func != sql::ScalarFunction::RandomBlob))
      continue;
    std::vector<Value> args;
    for (const sql::BoundExpr& argument : call->arguments) {
      std::optional<Value> value = literal_value(argument);
      if (!value) break;
      args.push_back(std::move(*value));
    }
    if (args.size() != call->arguments.size()) continue;
    size += builtin::result_length_floor(call->func, args).value_or(0);
  }
  return size;
}

// The cell's entry while the table's layout and the settings it was
// compiled under hold, else one compiled afresh (kept in the cell when it
// read no parameter while compiling).
Result<std::shared_ptr<const CachedInsert>> entry_for(const sql::BoundInsert& statement, WriteTarget& target,
                                                     physical::params::Params& params, CacheCell& cell) {
  const auto* values = std::get_if<sql::BoundInsertSource::Rows>(&statement.source.value);
  QV_TRY(std::shared_ptr<const TreeLayout> layout, target::table_layout(target, *statement.table));
  TreeCatalog& catalog = target.catalog();
  std::shared_ptr<const CachedInsert> entry = cell.entry;
  const bool valid = entry && entry->reusable && entry->compiled.layout == layout &&
                     entry->length_limit == params.context.length_limit &&
                     entry->case_sensitive_like == catalog.case_sensitive_like() &&
                     entry->affinity_flag == params.connection_flags.second;
  if (valid) {
    share_subquery_slots(params, entry->slots);
    entry->compiled.space->use_run(catalog, params);
    return entry;
  }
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
  return entry;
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
    QV_TRY(std::shared_ptr<const CachedInsert> entry, entry_for(statement, target, params, cell));
    if (!supplied && entry->values && entry->parameters) {
      QV_TRY(Row row, parameter_row(params, *entry->parameters));
      return insert_taken_rows(statement, target, params, std::span<Row>(&row, 1), 0, action, entry->compiled);
    }
    std::vector<Row> rows;
    if (supplied || !entry->values) {
      if (supplied) rows = std::move(*supplied);
    } else {
      for (std::size_t r = 0; r < entry->values->size(); ++r) {
        const auto& compiled_row = (*entry->values)[r];
        if (entry->length_limit > 0 && table.kind == sql::TableKind::Table && values && r < values->rows.size() &&
            record_floor(values->rows[r]) > entry->length_limit)
          return fail(DbError::primary(PrimaryCode::TooBig));
        Row row;
        for (const expr::tree::EvalPtr& eval : compiled_row) {
          QV_TRY(OwnedDatum value, entry->compiled.space->evaluate_empty(*eval));
          row.push_back(std::move(value));
        }
        rows.push_back(std::move(row));
      }
    }
    return insert_taken_rows(statement, target, params, rows, 0, action, entry->compiled);
  };
  Result<WriteOutcome> done = run();
  if (!done) return fail(map_unwind(std::move(done.error()), action));
  return done;
}

Result<WriteOutcome> insert_cached_from(const sql::BoundInsert& statement, WriteTarget& target,
                                        physical::params::Params& params, SourceRows& rows, CacheCell& cell) {
  const Action action = action_of(statement.conflict);
  auto run = [&]() -> Result<WriteOutcome> {
    target.set_immediate_key_checks(false);
    QV_TRY(std::shared_ptr<const CachedInsert> entry, entry_for(statement, target, params, cell));
    return insert_rows(statement, target, params, rows, 0, action, entry->compiled);
  };
  Result<WriteOutcome> done = run();
  if (!done) return fail(map_unwind(std::move(done.error()), action));
  return done;
}

}  // namespace qv::exec::dml::insert::cached
