/*
 * Compiles an UPDATE into evaluators keyed by record slot, and uses them to turn old rows into new
 * ones. prepare builds the object that the row functions read without changing it. The new_row
 * functions apply the SET list alone, and complete_row then applies affinities and fills the
 * stored generated columns. new_values_over takes another path: it works over borrowed values,
 * applies affinities itself and returns false for a row its checks do not settle.
 */
#include "exec/write/prepared_update.h"

#include <algorithm>

#include "exec/declared.h"
#include "exec/expr/correlation.h"

namespace qv::exec::dml::update {
namespace {

// A rowid assignment goes to slot 0. The result is null for a column that lies outside column_map
// or that the map gives no slot.
std::optional<std::uint64_t> slot_of(const sql::BoundAssignment& a, const TreeLayout& layout) {
  if (a.rowid) return 0;
  return a.column < layout.column_map.size() ? layout.column_map[a.column] : std::nullopt;
}

}  // namespace

Result<std::shared_ptr<const PreparedUpdate>> prepare(const sql::BoundUpdate& statement, WriteTarget& target,
                                                      physical::params::Params& params,
                                                      std::shared_ptr<const TreeLayout> layout) {
  const TableInfo& table = *statement.table;
  TreeCatalog& catalog = target.catalog();
  const std::uint64_t reads = params.reads();
  auto out = std::make_shared<PreparedUpdate>();
  out->layout = layout;
  out->space = std::make_unique<RowSpace>(std::vector<sql::SourceId>{statement.target}, layout, table.without_rowid);
  out->from = !statement.from.empty();
  // The SET values' subqueries (computed in the join under FROM), then RETURNING's, answered per row.
  std::vector<const sql::BoundExpr*> setting;
  if (!out->from)
    for (const sql::BoundAssignment& a : statement.assignments) setting.push_back(&a.value);
  QV_TRY_VOID(out->space->with_subqueries(setting, std::nullopt));
  std::vector<const sql::BoundExpr*> returning;
  for (const sql::BoundResultColumn& c : statement.returning) returning.push_back(&c.expr);
  QV_TRY_VOID(out->space->with_subqueries(returning, table.root));
  for (const sql::BoundAssignment& a : statement.assignments) {
    const std::optional<std::uint64_t> slot = slot_of(a, *layout);
    expr::tree::EvalPtr eval;
    // Under FROM every assignment gets an entry in set, with a null evaluator and possibly no
    // slot, so entries stay in step with the assignments. Without FROM, an assignment that has no
    // slot is dropped.
    if (!out->from) {
      if (!slot) continue;
      QV_TRY(eval, out->space->compile(a.value, params, catalog));
    }
    if (slot) {
      out->written.push_back(*slot);
      // Grows to the highest slot written so far: writing slot 3 and then slot 1 leaves 0, 1, 0,
      // 1.
      if (out->writes_slot.size() <= *slot) out->writes_slot.resize(*slot + 1, 0);
      out->writes_slot[*slot] = 1;
    }
    out->set.emplace_back(slot, std::move(eval));
  }
  for (const sql::BoundAssignment& g : statement.stored_generated) {
    const std::optional<std::uint64_t> slot = slot_of(g, *layout);
    if (!slot) continue;
    QV_TRY(expr::tree::EvalPtr eval, out->space->compile(g.value, params, catalog, kInGeneratedColumn));
    out->generated.emplace_back(*slot, std::move(eval));
  }
  for (const sql::BoundResultColumn& c : statement.returning) {
    QV_TRY(expr::tree::EvalPtr eval, out->space->compile(c.expr, params, catalog));
    out->returning.push_back(std::move(eval));
  }
  const BoundDeclarations bound{&statement.checks, &statement.not_null_defaults, &statement.index_exprs,
                                 &statement.virtual_generated};
  QV_TRY(out->declarations, WriteDeclarations::compile(table, *out->space, bound, params, catalog));
  note_compiled_under(*out, params, catalog, reads);
  std::vector<correlate::Collected> subqueries;
  for (const sql::BoundAssignment& a : statement.assignments) correlate::collect_subqueries(a.value, subqueries, true);
  for (const sql::BoundAssignment& g : statement.stored_generated) correlate::collect_subqueries(g.value, subqueries, true);
  // Subqueries in the SET values and the stored generated columns count here; one in RETURNING
  // leaves the flag true.
  out->decides_without_reads = subqueries.empty();
  // Slots below key_columns hold the key, so an assignment to one of them clears the flag: with
  // two key columns, writing slot 1 clears it, while writing slot 2 does not.
  out->decides_over_values = !out->from && out->generated.empty() && out->declarations.only_affinities_and_not_null() &&
                             std::ranges::all_of(out->written, [&](std::uint64_t slot) { return slot >= layout->key_columns; });
  return std::shared_ptr<const PreparedUpdate>(std::move(out));
}

Result<std::shared_ptr<const PreparedUpdate>> take_or_prepare(const sql::BoundUpdate& statement, WriteTarget& target,
                                                              physical::params::Params& params,
                                                              std::shared_ptr<const TreeLayout> layout,
                                                              PreparedSlot& slot) {
  return take_or_prepare_kept(slot.prepared, layout, target, params,
                              [&] { return prepare(statement, target, params, layout); });
}

Result<void> complete_row(const PreparedUpdate& prepared, Row& row) {
  // Affinities go first, so that the generated expressions read converted values.
  prepared.declarations.apply_affinity(row);
  if (prepared.generated.empty()) return {};
  // Twice, so a generated column may read one declared after it.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [slot, eval] : prepared.generated) {
      QV_TRY(OwnedDatum value, prepared.space->evaluate_on(*eval, row));
      if (slot < row.size()) row[slot] = std::move(value);
    }
  // The generated values were stored just as computed, so a second round converts them too.
  prepared.declarations.apply_affinity(row);
  return {};
}

// On success slot 0 of a rowid table's row is an integer. A real or text value gets one attempt at
// integer affinity, so the text 12 becomes the integer 12, while abc is still text afterwards and
// fails with Mismatch. Any other kind, such as null, fails without an attempt. Empty rows and
// tables without a rowid pass untouched.
Result<void> check_rowid(const TableInfo& table, Row& row) {
  if (!target::has_rowid(table) || row.empty()) return {};
  if (row[0].kind() == qv::tree::DatumKind::Integer) return {};
  if (row[0].kind() == qv::tree::DatumKind::Real || row[0].kind() == qv::tree::DatumKind::Text)
    row[0] = OwnedDatum::from(exec::declared::convert_affinity(expr::value_of(row[0].view()), Affinity::Integer));
  if (row[0].kind() != qv::tree::DatumKind::Integer) return fail(DbError::primary(PrimaryCode::Mismatch));
  return {};
}

Result<Row> new_row(const PreparedUpdate& prepared, const Row& old_row) {
  Row row;
  QV_TRY_VOID(new_row_into(prepared, old_row, row));
  return row;
}

namespace {

// writes_slot ends at the highest slot written, so a slot beyond it counts as not written.
bool writes(const PreparedUpdate& prepared, std::size_t slot) {
  return slot < prepared.writes_slot.size() && prepared.writes_slot[slot] != 0;
}

}  // namespace

Result<void> new_row_into(const PreparedUpdate& prepared, const Row& old_row, Row& row) {
  // Copied value by value: a value's bytes go into the buffer it had. A slot
  // the SET list writes takes its new value instead.
  row.resize(old_row.size());
  for (std::size_t p = 0; p < old_row.size(); ++p)
    if (!writes(prepared, p)) row[p] = old_row[p];
  for (const auto& [slot, eval] : prepared.set) {
    // Under FROM the evaluators are null, so a written slot is neither copied nor computed here:
    // it keeps what row already held, and the caller has to supply the value.
    if (!slot || !eval) continue;
    // Evaluated on old_row, not on the row being built, so SET a = b, b = a swaps the two values.
    QV_TRY(OwnedDatum value, prepared.space->evaluate_on(*eval, old_row));
    if (*slot < row.size()) row[*slot] = std::move(value);
  }
  return {};
}

Result<void> new_row_from_values(const PreparedUpdate& prepared, std::span<const Datum> old_row, Row& row) {
  row.resize(old_row.size());
  for (std::size_t p = 0; p < old_row.size(); ++p)
    if (!writes(prepared, p)) row[p].assign(old_row[p]);
  for (const auto& [slot, eval] : prepared.set) {
    if (!slot || !eval) continue;
    QV_TRY(OwnedDatum value, prepared.space->evaluate_values(*eval, old_row));
    if (*slot < row.size()) row[*slot] = std::move(value);
  }
  return {};
}

Result<bool> new_values_over(const PreparedUpdate& prepared, const TableInfo& table, std::span<const Datum> old_row,
                             std::vector<Datum>& values, std::vector<OwnedDatum>& fresh,
                             std::vector<OwnedDatum>& converted) {
  // The values are views into old_row and, for SET results, into fresh, so both must stay alive
  // and unchanged for as long as values is read.
  values.assign(old_row.begin(), old_row.end());
  // Reserved first: the values borrow the SET values where they stand.
  fresh.clear();
  fresh.reserve(prepared.set.size());
  for (const auto& [slot, eval] : prepared.set) {
    if (!slot || !eval) continue;
    QV_TRY(OwnedDatum value, prepared.space->evaluate_values(*eval, old_row));
    // At most one push for each entry of set, so the reserved room suffices and no reallocation
    // moves a value that a view points to.
    fresh.push_back(std::move(value));
    if (*slot < values.size()) values[*slot] = fresh.back().view();
  }
  converted.clear();
  prepared.declarations.apply_affinity(values, converted);
  // Unlike check_rowid, this neither converts nor fails on a rowid that is not an integer; it
  // leaves the row undecided.
  if (target::has_rowid(table) && !values.empty() && !values[0].is_integer()) return false;
  const WriteDeclarations& declarations = prepared.declarations;
  if (const std::uint64_t limit = declarations.length_limit(); limit > 0) {
    // Each value's tagged bytes and one more bound the row's bytes as one record.
    std::uint64_t most = 1;
    // Tagged sizes of 1, 9 and 5 give 16 with the starting one: a limit of 16 lets the row go on,
    // and a limit of 15 returns false.
    for (const Datum& d : values) most += d.tagged_size();
    if (most > limit) return false;
  }
  // Without column rules nothing can be decided, so the answer is false. With them, a vector
  // column or a null in a not-null column also gives false, and a rule whose slot lies past the
  // end of the row is passed over.
  if (const std::vector<WriteDeclarations::ColumnRule>* rules = declarations.column_rules(table, *prepared.layout)) {
    for (const WriteDeclarations::ColumnRule& rule : *rules)
      if (rule.slot < values.size() && (rule.vector || (rule.not_null && values[rule.slot].is_null()))) return false;
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::exec::dml::update
