/*
 * Compiles a table's declarations into lists keyed by row slot, then applies them to one row after
 * another. The compile step walks the columns and the bound expressions once; the const methods
 * afterwards only read those lists, so a column that needs nothing costs nothing per row.
 * Affinities have to be applied before the type test and the CHECKs, since neither converts the
 * stored values it reads. Failures come back as a Result error, or as false where the caller asked
 * to ignore them. Index keys and conditions are looked up by the index's position and can be
 * evaluated over an owned row or over borrowed values.
 */
#include "exec/write/declarations.h"

#include <algorithm>
#include <cmath>

#include "exec/declared.h"

namespace qv::exec::dml {
namespace declared {

// Matches the whole name, ignoring ASCII case only: "integer" gives 0, while "VARCHAR(10)" or
// "ANY" gives none and so leaves the column without a type test.
std::optional<std::uint8_t> strict_type(std::string_view declared) {
  std::string upper(declared);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "INT" || upper == "INTEGER") return 0;
  if (upper == "REAL") return 1;
  if (upper == "TEXT") return 2;
  if (upper == "BLOB") return 3;
  return std::nullopt;
}

}  // namespace declared

namespace {

// A cheap test by kind that spares a conversion and a copy. True means the value may change, not
// that it will: any text under Integer affinity answers true, whether or not it reads as a number.
// NULL and BLOB values are never converted.
bool affinity_changes(Affinity affinity, const Datum& value) {
  switch (affinity) {
    case Affinity::Blob: return false;
    case Affinity::Text: return value.is_integer() || value.is_real();
    case Affinity::Numeric:
    case Affinity::Integer: return value.is_real() || value.is_text();
    case Affinity::Real:
      // -0.0 compares equal to 0, so the sign bit is what tells it from 0.0, which is left alone.
      return value.is_integer() || value.is_text() || (value.is_real() && value.as_real() == 0 && std::signbit(value.as_real()));
    case Affinity::FlexNum: return value.is_text();  // numeric, but a REAL stays a REAL
  }
  return false;
}

// NULL would fall through to "BLOB", so callers deal with NULL before they ask for a name.
std::string_view kind_name(const Datum& value) {
  if (value.is_integer()) return "INT";
  if (value.is_real()) return "REAL";
  if (value.is_text()) return "TEXT";
  return "BLOB";
}

}  // namespace

// The rules point into table.columns, so the table must outlive them and its column vector must
// not be reallocated.
std::vector<WriteDeclarations::ColumnRule> WriteDeclarations::rules_of(const TableInfo& table,
                                                                       const TreeLayout& layout) {
  std::vector<ColumnRule> rules;
  for (std::size_t c = 0; c < table.columns.size() && c < layout.column_map.size(); ++c) {
    const std::optional<std::uint64_t> slot = layout.column_map[c];
    // A column without a slot has no value in the row to read. With a column_map of {0, none, 1},
    // column 1 is passed over and column 2 is checked at slot 1.
    if (!slot) continue;
    const ColumnInfo& column = table.columns[c];
    const bool alias = !table.without_rowid && table.rowid_alias == c;
    ColumnRule rule{&column, *slot, column.vector_dimensions(), column.not_null && !alias};
    if (rule.vector || rule.not_null) rules.push_back(rule);
  }
  return rules;
}

Result<WriteDeclarations> WriteDeclarations::compile(const TableInfo& table, const RowSpace& space,
                                                     const BoundDeclarations& bound, physical::params::Params& params,
                                                     TreeCatalog& catalog) {
  WriteDeclarations out;
  out.length_limit_ = params.context.length_limit;
  const TreeLayout& layout = space.layout();
  out.column_rules_ = rules_of(table, layout);
  // Kept as identities: column_rules compares these addresses, so an equal copy of the table or
  // layout does not match and gets no rules.
  out.rules_table_ = &table;
  out.rules_layout_ = &layout;
  for (std::size_t c = 0; c < table.columns.size() && c < layout.column_map.size(); ++c) {
    const std::optional<std::uint64_t> slot = layout.column_map[c];
    if (!slot) continue;
    const ColumnInfo& column = table.columns[c];
    // The rowid alias of a rowid table gets neither an affinity nor a STRICT type here.
    if (!table.without_rowid && table.rowid_alias == c) continue;
    if (column.affinity != Affinity::Blob) out.affinities_.emplace_back(*slot, column.affinity);
    if (table.strict)
      if (std::optional<std::uint8_t> type = declared::strict_type(column.declared_type))
        out.typed_.push_back(Typed{column.declared_type, column.name, *slot, *type});
  }
  if (bound.virtual_generated)
    for (const auto& [value, c] : *bound.virtual_generated) {
      if (c >= table.columns.size()) continue;
      VirtualColumn entry;
      entry.table = table.name;
      entry.column = &table.columns[c];
      if (table.strict) entry.type = declared::strict_type(entry.column->declared_type);
      // Nothing constrains this column, so its expression is not even compiled.
      // only_affinities_and_not_null relies on virtual_ holding constrained columns alone.
      if (!entry.type && !entry.column->not_null) continue;
      QV_TRY(entry.value, space.compile(value, params, catalog));
      out.virtual_.push_back(std::move(entry));
    }
  if (bound.checks)
    for (std::size_t i = 0; i < bound.checks->size(); ++i) {
      const sql::BoundCheck& check = (*bound.checks)[i];
      // The text shown on failure: the constraint's name, else its SQL taken from table.checks at
      // the same index, which requires both lists to be in the same order.
      std::string text = check.name ? *check.name : i < table.checks.size() ? table.checks[i].expr_sql : "";
      QV_TRY(expr::tree::EvalPtr eval, space.compile(check.expr, params, catalog, kInCheck));
      out.checks_.emplace_back(std::move(text), std::move(eval));
    }
  if (bound.index_exprs)
    for (const sql::BoundIndexExprs& index : *bound.index_exprs) {
      IndexEntry entry;
      if (index.predicate) {
        QV_TRY(entry.predicate, space.compile(*index.predicate, params, catalog, kInIndex));
      }
      for (const sql::OptionalExpr& key : index.keys) {
        expr::tree::EvalPtr eval;
        if (key) {
          QV_TRY(eval, space.compile(*key, params, catalog, kInIndex));
        }
        // A plain column pushes a null eval, so that keys[k] stays aligned with key column k of
        // the index.
        entry.keys.push_back(std::move(eval));
      }
      out.index_[index.position] = std::move(entry);
    }
  if (bound.defaults)
    for (const auto& [expr, column] : *bound.defaults) {
      // Defaults are stored by slot, not by column number, because stand_in_default is asked about
      // slots.
      if (column >= layout.column_map.size() || !layout.column_map[column]) continue;
      QV_TRY(expr::tree::EvalPtr eval, space.compile(expr, params, catalog));
      out.defaults_.emplace_back(std::move(eval), *layout.column_map[column]);
    }
  return out;
}

void WriteDeclarations::apply_affinity(Row& row) const {
  for (const auto& [slot, affinity] : affinities_) {
    if (slot >= row.size()) continue;
    const Datum value = row[slot].view();
    if (!affinity_changes(affinity, value)) continue;
    row[slot] = OwnedDatum::from(exec::declared::convert_affinity(expr::value_of(value), affinity));
  }
}

// `converted` should come in empty and must outlive the use of `row`. Each affinity adds at most
// one value, so with 3 affinities room for 3 is enough and no push moves values already borrowed.
void WriteDeclarations::apply_affinity(std::span<Datum> row, std::vector<OwnedDatum>& converted) const {
  for (const auto& [slot, affinity] : affinities_) {
    if (slot >= row.size() || !affinity_changes(affinity, row[slot])) continue;
    if (converted.capacity() < affinities_.size()) converted.reserve(affinities_.size());
    converted.push_back(OwnedDatum::from(exec::declared::convert_affinity(expr::value_of(row[slot]), affinity)));
    row[slot] = converted.back().view();
  }
}

// Defaults and index expressions are not considered here; has_index_exprs answers for the latter.
bool WriteDeclarations::only_affinities_and_not_null() const {
  return typed_.empty() && virtual_.empty() && checks_.empty() &&
         std::ranges::none_of(column_rules_, [](const ColumnRule& rule) { return rule.vector.has_value(); });
}

Result<void> WriteDeclarations::types_are_met(const TableInfo& table, const Row& row) const {
  static constexpr std::uint8_t kTypeOf[] = {0, 0, 1, 2, 3};  // by DatumKind: null, integer, real, text, blob
  for (const Typed& typed : typed_) {
    if (typed.slot >= row.size()) continue;
    const Datum value = row[typed.slot].view();
    if (value.is_null()) continue;
    // The table is indexed by the kind's number, so it depends on the order of DatumKind: text is
    // kind 3, giving type 2, TEXT. An integer gives 0 and fails in a REAL column unless affinity
    // has already made it a real.
    if (kTypeOf[static_cast<std::size_t>(value.kind())] == typed.type) continue;
    return fail(DbError::with_text(code::kConstraintDatatype,
                                   "cannot store " + std::string(kind_name(value)) + " value in " + typed.declared +
                                       " column " + table.name + "." + typed.column));
  }
  return {};
}

// Virtual columns are computed here from the row, as types_are_met sees only values that have a
// slot. `ignore` turns a NOT NULL or CHECK failure into false, but a wrong STRICT type is an error
// either way.
Result<bool> WriteDeclarations::checks_are_met(const RowSpace& space, const Row& row, bool ignore) const {
  static constexpr std::uint8_t kTypeOf[] = {0, 0, 1, 2, 3};  // by DatumKind: null, integer, real, text, blob
  for (const VirtualColumn& v : virtual_) {
    QV_TRY(OwnedDatum value, space.evaluate_on(*v.value, row));
    const Datum d = value.view();
    if (d.is_null()) {
      if (!v.column->not_null) continue;
      if (ignore) return false;
      return fail(DbError::with_text(code::kConstraintNotnull, "NOT NULL constraint failed: " + v.table + "." + v.column->name));
    }
    if (!v.type) continue;
    // The computed value has not been through apply_affinity, so it takes the column's affinity
    // here before its type is compared.
    const Value converted = affinity_changes(v.column->affinity, d)
                                ? exec::declared::convert_affinity(expr::value_of(d), v.column->affinity)
                                : expr::value_of(d);
    const OwnedDatum typed = OwnedDatum::from(converted);
    if (kTypeOf[static_cast<std::size_t>(typed.view().kind())] == *v.type) continue;
    return fail(DbError::with_text(code::kConstraintDatatype, "cannot store " + std::string(kind_name(typed.view())) +
                                                                  " value in " + v.column->declared_type + " column " +
                                                                  v.table + "." + v.column->name));
  }
  for (const auto& [text, eval] : checks_) {
    QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
    if (!declared_false(value.view())) continue;
    if (ignore) return false;
    return fail(DbError::with_text(code::kConstraintCheck, "CHECK constraint failed: " + text));
  }
  return true;
}

// The first default recorded for the slot decides. On false the row is unchanged, so the NULL is
// still there for the caller to handle.
Result<bool> WriteDeclarations::stand_in_default(const RowSpace& space, Row& row, std::uint64_t slot) const {
  for (const auto& [eval, at] : defaults_) {
    if (at != slot) continue;
    QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
    if (value.view().is_null() || slot >= row.size()) return false;
    // The default stands in for a stored value: it takes the column's affinity.
    for (const auto& [typed_slot, affinity] : affinities_) {
      // For instance, a default of '5' on an INTEGER column is stored as the integer 5.
      if (typed_slot != slot || !affinity_changes(affinity, value.view())) continue;
      value = OwnedDatum::from(exec::declared::convert_affinity(expr::value_of(value.view()), affinity));
    }
    row[slot] = std::move(value);
    return true;
  }
  return false;
}

// None means that the caller should read the column itself; an expression that evaluates to NULL
// returns a present value holding NULL.
Result<std::optional<OwnedDatum>> WriteDeclarations::index_key(const RowSpace& space, std::size_t position,
                                                               std::size_t k, const Row& row) const {
  const auto it = index_.find(position);
  if (it == index_.end() || k >= it->second.keys.size() || !it->second.keys[k]) return std::optional<OwnedDatum>();
  QV_TRY(OwnedDatum value, space.evaluate_on(*it->second.keys[k], row));
  return std::optional<OwnedDatum>(std::move(value));
}

Result<bool> WriteDeclarations::index_holds(const RowSpace& space, std::size_t position, const Row& row) const {
  const auto it = index_.find(position);
  // An index with no entry or no condition takes every row.
  if (it == index_.end() || !it->second.predicate) return true;
  QV_TRY(OwnedDatum value, space.evaluate_on(*it->second.predicate, row));
  // A row whose condition is NULL is not in the index, as for any WHERE.
  return holds_true(value.view());
}

// Mirrors index_key and has to keep the same cases, so that both forms give the same key for the
// same row. The result is owned and does not borrow from `row`.
Result<std::optional<OwnedDatum>> WriteDeclarations::index_key_values(const RowSpace& space, std::size_t position,
                                                                      std::size_t k, std::span<const Datum> row) const {
  const auto it = index_.find(position);
  if (it == index_.end() || k >= it->second.keys.size() || !it->second.keys[k]) return std::optional<OwnedDatum>();
  QV_TRY(OwnedDatum value, space.evaluate_values(*it->second.keys[k], row));
  return std::optional<OwnedDatum>(std::move(value));
}

// As in index_holds, a missing condition admits the row and a NULL one keeps it out.
Result<bool> WriteDeclarations::index_holds_values(const RowSpace& space, std::size_t position,
                                                   std::span<const Datum> row) const {
  const auto it = index_.find(position);
  if (it == index_.end() || !it->second.predicate) return true;
  QV_TRY(OwnedDatum value, space.evaluate_values(*it->second.predicate, row));
  return holds_true(value.view());
}

}  // namespace qv::exec::dml
