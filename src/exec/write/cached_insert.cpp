#include "exec/write/cached_insert.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "exec/batch.h"
#include "exec/expr/tree.h"
#include "exec/params.h"
#include "exec/write/declarations.h"
#include "exec/write/index_entries.h"
#include "exec/write/kept_write.h"
#include "exec/write/rowid.h"
#include "exec/write/unique.h"
#include "scalar/builtin.h"
#include "sql/functions/scalar_function.h"
#include "tree/datum.h"
#include "value/encoding.h"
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
  if (params.slots_broken()) return fail(physical::params::broken_slots());
  const physical::params::Slots& slots = physical::params::slots_read_by_run(params.slots());
  Row row;
  row.reserve(numbers.size());
  for (const std::uint32_t number : numbers) {
    const Value* value = slots.find(number == 0 ? 1 : number);
    row.push_back(value ? OwnedDatum::from(*value) : OwnedDatum::null());
  }
  return row;
}

// The most values a row written straight holds (the tree slots, the VALUES row's).
constexpr std::size_t kStraightWidth = 16;

// A row's worth of values written straight, at most kStraightWidth, each
// made as it is added: a row of four sets up four, not a widest row's worth.
template <class T>
class StraightValues {
 public:
  StraightValues() = default;
  StraightValues(const StraightValues&) = delete;
  StraightValues& operator=(const StraightValues&) = delete;
  ~StraightValues() { std::destroy_n(data(), count_); }

  // The caller keeps to kStraightWidth values.
  void push_back(T value) {
    std::construct_at(reinterpret_cast<T*>(storage_) + count_, std::move(value));
    ++count_;
  }
  T* data() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator[](std::size_t i) { return data()[i]; }
  std::span<T> values() { return {data(), count_}; }

 private:
  alignas(T) unsigned char storage_[kStraightWidth * sizeof(T)];
  std::size_t count_ = 0;
};

// Where a single row of bare parameters puts each of its values when it may
// be written straight; none when the statement or its table asks more of the
// row than affinities and NOT NULL, or the row is wider than kStraightWidth.
std::optional<CachedInsert::Straight> straight_form(const sql::BoundInsert& statement, const CompiledInsert& compiled,
                                                    std::size_t values) {
  const TableInfo& table = *statement.table;
  const Action action = action_of(statement.conflict);
  const Action key_action = action != kNoAction ? action : unique::table_key_action(table);
  const std::uint64_t width = compiled.space->width();
  if (table.kind != sql::TableKind::Table || !target::has_rowid(table) || table.autoincrement ||
      !statement.triggers.empty() || !statement.upserts.empty() || !statement.returning.empty() ||
      key_action == kIgnore || key_action == kReplace || compiled.rowid_eval ||
      !compiled.declarations.only_affinities_and_not_null() || values > kStraightWidth || width == 0 ||
      width > kStraightWidth)
    return std::nullopt;
  const bool plain_indexes = !compiled.declarations.has_index_exprs() &&
                             std::ranges::none_of(table.indexes, [&](const IndexInfo& index) {
                               return index.unique && entries::has_own_tree(table, index);
                             });
  if (!plain_indexes) return std::nullopt;
  CachedInsert::Straight out;
  out.positions.assign(width, std::nullopt);
  for (const ColumnSource& c : compiled.columns) {
    if (!c.slot || *c.slot >= width) continue;
    if (c.kind != sql::InsertValue::Kind::Source) return std::nullopt;  // a default or a stored generated column
    out.positions[*c.slot] = c.position;
  }
  out.rowid_position = compiled.rowid_position;
  return out;
}

// A bound value as a datum borrowing its bytes (a text's taken as UTF-8).
Datum borrowed_datum(const Value& value) {
  switch (value.storage_class()) {
    case StorageClass::Null: return Datum::null();
    case StorageClass::Integer: return Datum::integer(value.as_integer());
    case StorageClass::Real: return Datum::real(value.as_real());
    case StorageClass::Text: return Datum::text(value.span());
    case StorageClass::Blob: return Datum::blob(value.span());
  }
  return Datum::null();
}

// One row of given values (a VALUES row's, by position) written straight
// into the table's tree, as the ordinary road writes it: true, with the row
// counted in `outcome`. False, with nothing written, when the row needs that
// road: a rowid given as other than an integer or NULL, a NULL where NOT
// NULL stands, a row past the length limit, a key the table holds already
// (whose error that road makes), or a table whose changes are captured.
Result<bool> write_straight(const sql::BoundInsert& statement, WriteTarget& target, const CachedInsert& entry,
                            std::span<const Datum> given, WriteOutcome& outcome) {
  const TableInfo& table = *statement.table;
  const CachedInsert::Straight& straight = *entry.straight;
  const WriteDeclarations& declarations = entry.compiled.declarations;
  const std::vector<WriteDeclarations::ColumnRule>* rules = declarations.column_rules(table, *entry.compiled.layout);
  if (!rules || target.captures(table.root)) return false;
  const auto at = [&](std::optional<std::uint64_t> position) {
    return position && *position < given.size() ? given[*position] : Datum::null();
  };
  const std::size_t width = straight.positions.size();
  StraightValues<Datum> row;
  for (std::size_t slot = 0; slot < width; ++slot) row.push_back(at(straight.positions[slot]));
  const std::span<Datum> datums = row.values();
  const Datum given_rowid = at(straight.rowid_position);
  std::int64_t rowid = 0;
  if (given_rowid.is_integer()) {
    rowid = given_rowid.as_integer();
  } else if (given_rowid.is_null()) {
    std::optional<std::int64_t> cache;
    TableKeys keys(target, table);
    QV_TRY(rowid, allocate_rowid(cache, keys, false));
  } else {
    return false;
  }
  datums[0] = Datum::integer(rowid);
  std::vector<OwnedDatum> converted;
  declarations.apply_affinity(datums, converted);
  if (const std::uint64_t limit = declarations.length_limit(); limit > 0) {
    // Measured as the ordinary road measures the row.
    std::uint64_t size = 1;
    for (const Datum& d : datums) size += 1 + (d.has_bytes() ? d.bytes().size() : d.is_null() ? 0 : 8);
    if (size > limit) return false;
  }
  for (const WriteDeclarations::ColumnRule& rule : *rules)
    if (rule.not_null && rule.slot < width && datums[rule.slot].is_null()) return false;
  QV_TRY(WriteParts parts, target.parts_for(table.root));
  tree::PagedTree* tree = parts.trees->get_mut(table.root);
  if (!tree) return fail(target::no_tree_error(table));
  QV_TRY(bool stored, tree->put_absent(*parts.database, *parts.log, datums));
  if (!stored) return false;
  // A rowid the table did not hold ends each of the row's entries, so no
  // index holds them yet: each goes in as a new key.
  if (!table.indexes.empty()) {
    const TableContext context{&table, entry.compiled.layout, &target, entry.compiled.space.get(), &declarations};
    std::vector<Datum> key = std::exchange(entry.entry_room, {});
    std::vector<OwnedDatum> computed = std::exchange(entry.computed_room, {});
    const auto write_entries = [&]() -> Result<void> {
      for (std::size_t i = 0; i < table.indexes.size(); ++i) {
        if (!entries::has_own_tree(table, table.indexes[i])) continue;
        QV_TRY(bool in, entries::entry_values(context, i, datums, key, computed));
        if (in) QV_TRY_VOID(entries::write_index_entry(target, table.indexes[i].root, key, entries::EntryWrite::PutNew));
      }
      return {};
    };
    const Result<void> written = write_entries();
    key.clear();
    computed.clear();
    entry.entry_room = std::move(key);
    entry.computed_room = std::move(computed);
    QV_TRY_VOID(written);
  }
  outcome.last_rowid = rowid;
  outcome.count = outcome.count == UINT64_MAX ? UINT64_MAX : outcome.count + 1;
  target.set_last_insert_rowid(rowid);
  target.add_changes(1);
  return true;
}

// The single row of bound values written straight; false as for write_straight,
// and for a text bound in another encoding than UTF-8, which that road converts.
Result<bool> write_bound_straight(const sql::BoundInsert& statement, WriteTarget& target,
                                  const physical::params::Params& params, const CachedInsert& entry,
                                  WriteOutcome& outcome) {
  // The row borrows the bytes of the bound values where they lie in the
  // slots: only binding for a run and the copies between statements' slots
  // set them, and the straight write does neither, so they stay put until it
  // is done.
  StraightValues<Datum> given;
  if (params.slots_broken()) return fail(physical::params::broken_slots());
  const physical::params::Slots& slots = physical::params::slots_read_by_run(params.slots());
  for (const std::uint32_t number : *entry.parameters) {
    const Value* value = slots.find(number == 0 ? 1 : number);
    if (!value) {
      given.push_back(Datum::null());
      continue;
    }
    if (value->is_text() && value->text_encoding() != TextEncoding::Utf8) return false;
    given.push_back(borrowed_datum(*value));
  }
  return write_straight(statement, target, entry, given.values(), outcome);
}

// Supplied rows written straight while they may be; the rows from the first
// that may not on take the ordinary road.
Result<WriteOutcome> write_supplied_straight(const sql::BoundInsert& statement, WriteTarget& target,
                                             physical::params::Params& params, const CachedInsert& entry,
                                             std::span<Row> rows, Action action) {
  WriteOutcome outcome;
  std::size_t at = 0;
  for (; at < rows.size(); ++at) {
    const Row& row = rows[at];
    if (row.size() > kStraightWidth) break;
    StraightValues<Datum> given;
    for (const OwnedDatum& value : row) given.push_back(value.view());
    QV_TRY(bool written, write_straight(statement, target, entry, given.values(), outcome));
    if (!written) break;
  }
  if (at == rows.size()) return outcome;
  QV_TRY(WriteOutcome rest, insert_taken_rows(statement, target, params, rows.subspan(at), 0, action, entry.compiled));
  rest.count = rest.count > UINT64_MAX - outcome.count ? UINT64_MAX : rest.count + outcome.count;
  if (!rest.last_rowid) rest.last_rowid = outcome.last_rowid;
  return rest;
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
    if (fresh->parameters) fresh->straight = straight_form(statement, fresh->compiled, fresh->parameters->size());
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
  // The outcome is made once, in place, and handed back without a move: the
  // straight road counts its row into it, the others leave theirs there.
  Result<WriteOutcome> done{std::in_place};
  auto run = [&]() -> Result<void> {
    const auto* values = std::get_if<sql::BoundInsertSource::Rows>(&statement.source.value);
    const bool one_row = values && (supplied ? supplied->size() == 1 : values->rows.size() == 1);
    const bool only_keys = std::ranges::all_of(statement.triggers, [](const sql::BoundTrigger& t) { return t.foreign_key; });
    target.set_immediate_key_checks(one_row && only_keys);
    QV_TRY(std::shared_ptr<const CachedInsert> entry, entry_for(statement, target, params, cell));
    if (!supplied && entry->values && entry->parameters) {
      if (entry->straight) {
        // A row not written straight leaves the outcome as it was.
        QV_TRY(bool written, write_bound_straight(statement, target, params, *entry, *done));
        if (written) return {};
      }
      QV_TRY(Row row, parameter_row(params, *entry->parameters));
      QV_TRY(*done, insert_taken_rows(statement, target, params, std::span<Row>(&row, 1), 0, action, entry->compiled));
      return {};
    }
    if (supplied && entry->straight) {
      QV_TRY(*done, write_supplied_straight(statement, target, params, *entry, *supplied, action));
      return {};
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
    QV_TRY(*done, insert_taken_rows(statement, target, params, rows, 0, action, entry->compiled));
    return {};
  };
  if (Result<void> ran = run(); !ran) done = fail(map_unwind(std::move(ran.error()), action));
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
