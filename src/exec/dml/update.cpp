/*
 * Applies an UPDATE to the rows named by a ready list of keys. The entry point runs at depth 0 and
 * maps the unwind of a failure; views branch off to a path that fires INSTEAD OF triggers and
 * writes no row itself. For a table, a row is read by key, given its SET values, completed,
 * checked, cleared of unique conflicts and rewritten. Expressions are compiled once, before the
 * loop over keys. Triggers may change the table midway, so stored rows are read again after BEFORE
 * triggers and after a REPLACE removal.
 */
#include <algorithm>

#include "exec/declared.h"
#include "exec/dml/row_write.h"
#include "exec/dml/trigger.h"

namespace qv::exec::dml::update {
namespace {

using physical::params::Params;
using sql::BoundUpdate;

bool has_update_triggers(const BoundUpdate& statement) { return !statement.triggers.empty(); }

// The rowid sits in slot 0. Other columns go through the layout's map, and a column past its end
// or without a slot gives nullopt, which callers must test before indexing a row.
std::optional<std::uint64_t> slot_of(const sql::BoundAssignment& a, const TreeLayout& layout) {
  if (a.rowid) return 0;
  return a.column < layout.column_map.size() ? layout.column_map[a.column] : std::nullopt;
}

// Saturates: at UINT64_MAX the count stays there instead of wrapping to 0.
void add_one(std::uint64_t& count) { count = count == UINT64_MAX ? UINT64_MAX : count + 1; }

// A key here carries the view's own column values, followed by the SET values when the statement
// has a FROM. The old row is therefore cut from the key, not read from storage.
Result<WriteOutcome> update_view(const BoundUpdate& statement, WriteTarget& target, Params& params,
                                 const std::vector<Row>& keys, std::uint32_t depth, Action action) {
  const TableInfo& table = *statement.table;
  std::shared_ptr<const TreeLayout> layout = target::view_layout(table);
  RowSpace space({statement.target}, layout, true);
  std::vector<std::pair<std::uint64_t, expr::tree::EvalPtr>> set;
  for (const sql::BoundAssignment& a : statement.assignments) {
    if (a.rowid || a.column >= table.columns.size()) continue;
    expr::tree::EvalPtr eval;
    if (statement.from.empty()) {
      QV_TRY(eval, space.compile(a.value, params, target.catalog()));
    }
    set.emplace_back(a.column, std::move(eval));
  }
  std::vector<expr::tree::EvalPtr> returning;
  for (const sql::BoundResultColumn& c : statement.returning) {
    QV_TRY(expr::tree::EvalPtr eval, space.compile(c.expr, params, target.catalog()));
    returning.push_back(std::move(eval));
  }
  WriteOutcome outcome;
  for (const Row& key : keys) {
    Row old_row(key.begin(), key.begin() + std::min<std::size_t>(key.size(), table.columns.size()));
    // Pads a short key, so that indexing by table column stays in range below.
    old_row.resize(table.columns.size());
    Row row = old_row;
    for (std::size_t i = 0; i < set.size(); ++i) {
      const auto& [slot, eval] = set[i];
      OwnedDatum value;
      if (!eval) {
        // A null eval means the value came with the key, after the columns. With 3 columns, the
        // second entry of set (i = 1) is read from key[4].
        const std::size_t at = table.columns.size() + i;
        value = at < key.size() ? key[at] : OwnedDatum::null();
      } else {
        QV_TRY(value, space.evaluate_on(*eval, old_row));
      }
      row[slot] = OwnedDatum::from(
          exec::declared::convert_affinity(expr::value_of(value.view()), table.columns[slot].affinity));
    }
    const trigger::TriggerContext context{&table, layout, depth, action, &params, &old_row, &row};
    QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::InsteadOf, target, context));
    // A skipped row is neither counted nor returned.
    if (skip) continue;
    add_one(outcome.count);
    if (!returning.empty()) {
      Row out;
      for (std::size_t i = 0; i < returning.size(); ++i) {
        QV_TRY(OwnedDatum value, space.evaluate_on(*returning[i], row));
        const auto* column = std::get_if<sql::BoundExpr::Column>(&statement.returning[i].expr.node);
        // An integer held for a REAL column is returned as a real, so 3 comes back as 3.0.
        if (column && column->affinity == Affinity::Real && value.view().is_integer())
          value = OwnedDatum::real(static_cast<double>(value.view().as_integer()));
        out.push_back(std::move(value));
      }
      outcome.returning.push_back(std::move(out));
    }
  }
  return outcome;
}

}  // namespace

Result<WriteOutcome> update(const BoundUpdate& statement, WriteTarget& target, Params& params,
                            const std::vector<Row>& keys) {
  const Action action = action_of(statement.conflict);
  Result<WriteOutcome> done = update_at(statement, target, params, keys, 0, action);
  if (!done) return fail(map_unwind(std::move(done.error()), action));
  return done;
}

// Errors leave here as they were raised; only update maps their unwind. The given action applies
// throughout, and depth is handed on to the triggers.
Result<WriteOutcome> update_at(const BoundUpdate& statement, WriteTarget& target, Params& params,
                               const std::vector<Row>& keys, std::uint32_t depth, Action action) {
  const TableInfo& table = *statement.table;
  if (table.kind == sql::TableKind::View) return update_view(statement, target, params, keys, depth, action);
  QV_TRY(std::shared_ptr<const TreeLayout> layout, target::table_layout(target, table));
  TreeCatalog& catalog = target.catalog();
  RowSpace space({statement.target}, layout, table.without_rowid);
  // The SET list: compiled values, or with FROM the values the key query computed.
  std::vector<std::pair<std::optional<std::uint64_t>, expr::tree::EvalPtr>> set;
  // Slots assigned by SET. After BEFORE triggers these keep the computed values, while other slots
  // are refreshed from storage.
  std::vector<std::uint64_t> written;
  for (const sql::BoundAssignment& a : statement.assignments) {
    const std::optional<std::uint64_t> slot = slot_of(a, *layout);
    expr::tree::EvalPtr eval;
    if (statement.from.empty()) {
      // Without FROM a slotless assignment can be dropped. With FROM it must stay in set, because
      // the index there also locates the value in the key: with 1 key column, the third entry (i =
      // 2) reads key_row[3].
      if (!slot) continue;
      QV_TRY(eval, space.compile(a.value, params, catalog));
    }
    if (slot) written.push_back(*slot);
    set.emplace_back(slot, std::move(eval));
  }
  std::vector<std::pair<std::uint64_t, expr::tree::EvalPtr>> generated;
  for (const sql::BoundAssignment& g : statement.stored_generated) {
    const std::optional<std::uint64_t> slot = slot_of(g, *layout);
    if (!slot) continue;
    QV_TRY(expr::tree::EvalPtr eval, space.compile(g.value, params, catalog));
    generated.emplace_back(*slot, std::move(eval));
  }
  std::vector<expr::tree::EvalPtr> returning;
  for (const sql::BoundResultColumn& c : statement.returning) {
    QV_TRY(expr::tree::EvalPtr eval, space.compile(c.expr, params, catalog));
    returning.push_back(std::move(eval));
  }
  const BoundDeclarations bound{&statement.checks, &statement.not_null_defaults, &statement.index_exprs};
  QV_TRY(WriteDeclarations declarations, WriteDeclarations::compile(table, space, bound, params, catalog));
  const TableContext context{&table, layout, &target, &space, &declarations};
  const bool captured = target.captures(table.root);
  const bool rowid = target::has_rowid(table);

  // Affinity is applied first, so generated expressions read converted values, and again at the
  // end, because their results need it too.
  auto complete = [&](Row& row) -> Result<void> {
    declarations.apply_affinity(row);
    if (generated.empty()) return {};
    // The second pass lets a generated column read one listed after it. With a = 3, b = c + 1 and
    // c = a * 2, pass one sets c to 6 after b was computed from the old c, and pass two makes b 7.
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& [slot, eval] : generated) {
        QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
        if (slot < row.size()) row[slot] = std::move(value);
      }
    declarations.apply_affinity(row);
    return {};
  };
  auto trigger_context = [&](const Row* old_row, const Row* new_row) {
    return trigger::TriggerContext{&table, layout, depth, action, &params, old_row, new_row};
  };

  WriteOutcome outcome;
  for (const Row& key_row : keys) {
    const std::size_t key_count = std::min<std::size_t>(layout->key_columns, key_row.size());
    const std::span<const OwnedDatum> key(key_row.data(), key_count);
    QV_TRY(std::optional<Row> old_row, target::read_row(target, table.root, key));
    // The row may be gone by now, for instance deleted by a trigger fired for an earlier key; it
    // is passed over uncounted.
    if (!old_row) continue;
    Row row = *old_row;
    for (std::size_t i = 0; i < set.size(); ++i) {
      const auto& [slot, eval] = set[i];
      if (!slot || *slot >= row.size()) continue;
      if (!eval) {
        const std::size_t at = layout->key_columns + i;
        if (at < key_row.size()) row[*slot] = key_row[at];
        continue;
      }
      // Evaluated against the old row, not the one being built, so SET a = b, b = a swaps: 1 and 2
      // become 2 and 1.
      QV_TRY(row[*slot], space.evaluate_on(*eval, *old_row));
    }
    QV_TRY_VOID(complete(row));
    // Slot 0 must hold an integer in a rowid table. Reals and text get a conversion first; a value
    // that is still no integer, such as null, fails with Mismatch.
    auto check_rowid = [&]() -> Result<void> {
      if (!rowid) return {};
      if (row[0].view().is_real() || row[0].view().is_text())
        row[0] = OwnedDatum::from(exec::declared::convert_affinity(expr::value_of(row[0].view()), Affinity::Integer));
      if (!row[0].view().is_integer()) return fail(DbError::primary(PrimaryCode::Mismatch));
      return {};
    };
    QV_TRY_VOID(check_rowid());
    // Entered when the statement has any trigger at all, so the second read below also happens
    // when none of them is a BEFORE trigger.
    if (has_update_triggers(statement)) {
      const trigger::TriggerContext before = trigger_context(&*old_row, &row);
      QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::Before, target, before));
      if (skip) continue;
      // The stored row as the BEFORE triggers left it: what is written
      // against, and the entries to take out.
      QV_TRY(old_row, target::read_row(target, table.root, key));
      if (!old_row) continue;
      // Merges in what the triggers stored. If SET gives a = 5 and a trigger changed b from 1 to
      // 9, the row becomes a = 5, b = 9. The rowid slot keeps its computed value.
      for (std::size_t p = 0; p < row.size() && p < old_row->size(); ++p) {
        if (rowid && p == 0) continue;
        if (std::ranges::find(written, p) != written.end()) continue;
        row[p] = (*old_row)[p];
      }
      // Generated values may depend on columns just refreshed, so they are computed again.
      QV_TRY_VOID(complete(row));
    }
    QV_TRY(rows::Verdict verdict, rows::check_columns(context, row, action));
    if (verdict == rows::Verdict::Skip) continue;
    QV_TRY_VOID(declarations.types_are_met(table, row));
    QV_TRY(bool passes, declarations.checks_are_met(space, row, action == kIgnore));
    if (!passes) continue;
    bool skip_row = false;
    // Settles one conflict per turn, since a new row can collide with several stored rows. Leaving
    // by "no conflict" means the row can be written; skip_row means it is dropped.
    for (;;) {
      QV_TRY(std::optional<Conflict> conflict, unique::first_conflict(context, row, &*old_row, {}));
      if (!conflict) break;
      // The statement's own action wins over the one declared on the constraint, which counts only
      // when the statement names none.
      const Action mode = action != kNoAction ? action : conflict->declared;
      if (mode == kIgnore) {
        skip_row = true;
        break;
      }
      if (mode != kReplace) return fail(std::move(conflict->error).or_unwind(unwind_of(mode)));
      QV_TRY(std::optional<Row> victim, target::read_row(target, table.root, conflict->key));
      if (!victim) {
        skip_row = true;
        break;
      }
      const trigger::TriggerContext removed = trigger_context(&*victim, nullptr);
      QV_TRY(bool skip, trigger::fire_replaced(statement.replace_triggers, sql::TriggerTime::Before, target, removed));
      // The victim has to go before the new row fits, so a trigger that asks to skip its removal
      // turns into the conflict's error.
      if (skip) return fail(std::move(conflict->error).or_unwind(UnwindKind::Abort));
      // The BEFORE trigger may have altered the victim, and its entries must be removed as they
      // are stored now.
      QV_TRY(victim, target::read_row(target, table.root, conflict->key));
      if (!victim) return fail(std::move(conflict->error).or_unwind(UnwindKind::Abort));
      QV_TRY_VOID(entries::remove_row(context, *victim));
      const trigger::TriggerContext gone = trigger_context(&*victim, nullptr);
      QV_TRY(bool after, trigger::fire_replaced(statement.replace_triggers, sql::TriggerTime::After, target, gone));
      (void)after;
      // The row being updated may itself have been a victim's trigger's target.
      QV_TRY(old_row, target::read_row(target, table.root, key));
      if (!old_row) {
        skip_row = true;
        break;
      }
    }
    if (skip_row) continue;
    QV_TRY_VOID(rows::rewrite_row(context, *old_row, row));
    add_one(outcome.count);
    // Rows changed at a greater depth, inside triggers, are left out of the target's change total
    // but still counted in this outcome.
    target.add_changes(depth == 0 ? 1 : 0);
    if (captured) {
      outcome.captured_old.push_back(*old_row);
      outcome.captured_new.push_back(row);
    }
    std::optional<Row> returned;
    // RETURNING is computed before the AFTER triggers fire, so it shows the row as written here
    // and not their later changes.
    if (!returning.empty()) {
      Row out;
      for (const expr::tree::EvalPtr& eval : returning) {
        QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
        out.push_back(std::move(value));
      }
      returned = std::move(out);
    }
    if (has_update_triggers(statement)) {
      const trigger::TriggerContext after = trigger_context(&*old_row, &row);
      // The row is already written, so a request to skip it has no effect.
      QV_TRY(bool ignored, trigger::fire(statement.triggers, sql::TriggerTime::After, target, after));
      (void)ignored;
    }
    if (returned) outcome.returning.push_back(std::move(*returned));
  }
  return outcome;
}

}  // namespace qv::exec::dml::update
