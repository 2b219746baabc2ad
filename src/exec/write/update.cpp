/*
 * Runs a bound UPDATE over a list of row keys gathered beforehand and returns the count and the
 * RETURNING rows. Rows of a view go to INSTEAD OF triggers alone. A table's rows are read again
 * one by one, given their SET values, passed through BEFORE triggers, checked, rewritten and
 * passed through AFTER triggers, unless the in-place path takes the whole run. update and
 * update_cached start at depth 0 and map the unwind kind of a failure by the conflict action; the
 * forms that take a depth return failures unmapped.
 */
#include <algorithm>
#include <optional>

#include "exec/declared.h"
#include "exec/write/in_place.h"
#include "exec/write/row_write.h"
#include "exec/write/trigger.h"
#include "exec/write/update_resolution.h"

namespace qv::exec::dml::update {
namespace {

using physical::params::Params;
using sql::BoundUpdate;

bool has_update_triggers(const BoundUpdate& statement) { return !statement.triggers.empty(); }

// Stays at the maximum instead of wrapping to 0.
void add_one(std::uint64_t& count) { count = count == UINT64_MAX ? UINT64_MAX : count + 1; }

// A view has no stored row to read, so each key row carries the view's columns itself, followed
// under UPDATE FROM by the assigned values. This path raises outcome.count but leaves the target's
// change counter alone.
Result<WriteOutcome> update_view(const BoundUpdate& statement, WriteTarget& target, Params& params,
                                 const KeyList& keys, std::uint32_t depth, Action action) {
  const TableInfo& table = *statement.table;
  std::shared_ptr<const TreeLayout> layout = target::view_layout(table);
  RowSpace space({statement.target}, layout, true);
  std::vector<const sql::BoundExpr*> setting;
  // Under FROM the assigned values arrive ready in the key rows, so the SET expressions are
  // neither scanned for subqueries nor compiled.
  if (statement.from.empty())
    for (const sql::BoundAssignment& a : statement.assignments) setting.push_back(&a.value);
  QV_TRY_VOID(space.with_subqueries(setting, std::nullopt));
  std::vector<const sql::BoundExpr*> returned;
  for (const sql::BoundResultColumn& c : statement.returning) returned.push_back(&c.expr);
  QV_TRY_VOID(space.with_subqueries(returned, std::nullopt));
  space.use_run(target.catalog(), params);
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
  Row key;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    keys.load(k, key);
    Row old_row(key.begin(), key.begin() + std::min<std::size_t>(key.size(), table.columns.size()));
    // Brought to the view's full width, so that each slot kept in set is a valid index even when
    // the key row is short.
    old_row.resize(table.columns.size());
    Row row = old_row;
    for (std::size_t i = 0; i < set.size(); ++i) {
      const auto& [slot, eval] = set[i];
      OwnedDatum value;
      if (!eval) {
        // In a view of 3 columns, the entry at i = 1 reads position 4 of the key row; a position
        // past its end gives NULL.
        const std::size_t at = table.columns.size() + i;
        value = at < key.size() ? key[at] : OwnedDatum::null();
      } else {
        // Evaluated on the old row, not on the one being filled, so SET a = b, b = a swaps: (1, 2)
        // becomes (2, 1).
        QV_TRY(value, space.evaluate_on(*eval, old_row));
      }
      row[slot] = OwnedDatum::from(
          exec::declared::convert_affinity(expr::value_of(value.view()), table.columns[slot].affinity));
    }
    const trigger::TriggerContext context{&table, layout, depth, action, &params, &old_row, &row, std::nullopt};
    QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::InsteadOf, target, context));
    // A row skipped by RAISE(IGNORE) is neither counted nor returned.
    if (skip) continue;
    add_one(outcome.count);
    if (!returning.empty()) {
      Row out;
      for (std::size_t i = 0; i < returning.size(); ++i) {
        QV_TRY(OwnedDatum value, space.evaluate_on(*returning[i], row));
        // A bare column of REAL affinity returns an integer 3 as 3.0; any other expression keeps
        // the kind it evaluates to.
        const auto* column = std::get_if<sql::BoundExpr::Column>(&statement.returning[i].expr.node);
        if (column && column->affinity == Affinity::Real && value.view().is_integer())
          value = OwnedDatum::real(static_cast<double>(value.view().as_integer()));
        out.push_back(std::move(value));
      }
      QV_TRY_VOID(outcome.returning.add(out, target.catalog()));
    }
  }
  return outcome;
}

}  // namespace

Result<WriteOutcome> update(const BoundUpdate& statement, WriteTarget& target, Params& params,
                            const KeyList& keys) {
  const Action action = action_of(statement.conflict);
  Result<WriteOutcome> done = update_at(statement, target, params, keys, 0, action);
  if (!done) return fail(map_unwind(std::move(done.error()), action));
  return done;
}

// The slot is local, so nothing prepared is carried over to the next call through it.
Result<WriteOutcome> update_at(const BoundUpdate& statement, WriteTarget& target, Params& params,
                               const KeyList& keys, std::uint32_t depth, Action action) {
  PreparedSlot slot;
  return update_at_cached(statement, target, params, keys, depth, action, slot);
}

Result<WriteOutcome> update_cached(const BoundUpdate& statement, WriteTarget& target, Params& params,
                                   const KeyList& keys, PreparedSlot& slot) {
  const Action action = action_of(statement.conflict);
  Result<WriteOutcome> done = update_at_cached(statement, target, params, keys, 0, action, slot);
  if (!done) return fail(map_unwind(std::move(done.error()), action));
  return done;
}

// Every early continue in the row loop comes before the rewrite, so a skipped row is left
// uncounted and out of RETURNING.
Result<WriteOutcome> update_at_cached(const BoundUpdate& statement, WriteTarget& target, Params& params,
                                      const KeyList& keys, std::uint32_t depth, Action action,
                                      PreparedSlot& slot) {
  const TableInfo& table = *statement.table;
  if (table.kind == sql::TableKind::View) return update_view(statement, target, params, keys, depth, action);
  QV_TRY(std::shared_ptr<const TreeLayout> layout, target::table_layout(target, table));
  // The shared pointer keeps the prepared update alive for the whole run, as prepared, space and
  // context all refer into it, even if the slot is given another value meanwhile.
  QV_TRY(std::shared_ptr<const PreparedUpdate> held, take_or_prepare(statement, target, params, layout, slot));
  const PreparedUpdate& prepared = *held;
  const RowSpace& space = *prepared.space;
  const TableContext context{&table, layout, &target, &space, &prepared.declarations};
  const bool captured = target.captures(table.root);
  const bool rowid = target::has_rowid(table);
  WriteOutcome outcome;
  // Rows not moved in the walk's order are moved in the table's key order.
  std::optional<entries::OrderedKeys> in_key_order;
  // Fewer than two keys need no sorting. Under FROM the walk's order stands, and the loop below
  // needs the assigned values that follow the key in each key row.
  if (keys.size() >= 2 && statement.from.empty() && !keeps_walk_order(statement, table)) {
    QV_TRY(in_key_order, entries::ordered_keys(target, table.root, keys, layout->key_columns));
  }
  const std::size_t count = in_key_order ? in_key_order->size() : keys.size();
  if (in_place_qualifies(statement, prepared, captured, count)) {
    QV_TRY(bool taken, run_in_place(statement, prepared, context, params, keys,
                                    in_key_order ? &*in_key_order : nullptr, depth, action, outcome));
    // When the in-place path declines, the general loop below handles all the rows and fills the
    // same outcome.
    if (taken) return outcome;
  }
  auto trigger_context = [&](const Row* old_row, const Row* new_row) {
    return trigger::TriggerContext{&table, layout, depth, action, &params, old_row, new_row, std::nullopt};
  };
  Row key_row;
  for (std::size_t k = 0; k < count; ++k) {
    if (in_key_order)
      in_key_order->load(k, key_row);
    else
      keys.load(k, key_row);
    const std::size_t key_count = std::min<std::size_t>(layout->key_columns, key_row.size());
    const std::span<const OwnedDatum> key(key_row.data(), key_count);
    QV_TRY(std::optional<Row> old_row, target::read_row(target, table.root, key));
    // The row may have gone since its key was gathered, for example deleted by a trigger fired for
    // an earlier row; it is then passed over without counting.
    if (!old_row) continue;
    Row row;
    if (prepared.from) {
      row = *old_row;
      for (std::size_t i = 0; i < prepared.set.size(); ++i) {
        const std::optional<std::uint64_t> slot_at = prepared.set[i].first;
        // With one key column, the third assignment (i = 2) is read from position 3. An assignment
        // without a usable slot or value leaves the old value in place.
        const std::size_t at = layout->key_columns + i;
        if (slot_at && *slot_at < row.size() && at < key_row.size()) row[*slot_at] = key_row[at];
      }
    } else {
      QV_TRY(row, new_row(prepared, *old_row));
    }
    // The rowid takes its integer form first: stored generated columns read it.
    QV_TRY_VOID(check_rowid(table, row));
    QV_TRY_VOID(complete_row(prepared, row));
    if (has_update_triggers(statement)) {
      const trigger::TriggerContext before = trigger_context(&*old_row, &row);
      QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::Before, target, before));
      if (skip) continue;
      // The stored row as the BEFORE triggers left it: what is written
      // against, and the entries to take out.
      QV_TRY(old_row, target::read_row(target, table.root, key));
      // A BEFORE trigger deleted the row, so there is nothing left to rewrite.
      if (!old_row) continue;
      // Columns the statement doesn't write take the values the triggers left; those it does write
      // keep its own. If SET a = 5 meets a trigger that stores a = 1 and b = 7 in this row, the
      // result is a = 5, b = 7. Slot 0 of a rowid table is passed over, so the rowid stays as
      // computed above.
      for (std::size_t p = 0; p < row.size() && p < old_row->size(); ++p) {
        if (rowid && p == 0) continue;
        if (std::ranges::find(prepared.written, p) != prepared.written.end()) continue;
        row[p] = (*old_row)[p];
      }
      // Completed a second time, since generated columns may read values just taken over from the
      // triggers.
      QV_TRY_VOID(complete_row(prepared, row));
    }
    QV_TRY(rows::Verdict verdict, rows::check_columns(context, row, action));
    if (verdict == rows::Verdict::Skip) continue;
    QV_TRY_VOID(prepared.declarations.types_are_met(table, row));
    // The last argument is true for IGNORE alone. A false answer leaves the stored row as it is
    // and goes on to the next.
    QV_TRY(bool passes, prepared.declarations.checks_are_met(space, row, action == kIgnore));
    if (!passes) continue;
    // Comes after the column, type and CHECK tests, so that no collision is resolved for a row
    // those tests would refuse.
    QV_TRY(Resolution resolution, resolve_unique(statement, context, params, row, old_row, key, depth, action));
    if (resolution == Resolution::Skip) continue;
    QV_TRY_VOID(rows::rewrite_row(context, *old_row, row));
    add_one(outcome.count);
    // outcome.count rises at every depth, but the target's change counter only at depth 0: an
    // update run by a trigger program adds 0.
    target.add_changes(depth == 0 ? 1 : 0);
    if (!prepared.returning.empty()) {
      Row out;
      for (const expr::tree::EvalPtr& eval : prepared.returning) {
        // Evaluated before the AFTER triggers fire, so RETURNING shows the row as this statement
        // wrote it, without their later changes.
        QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
        out.push_back(std::move(value));
      }
      QV_TRY_VOID(outcome.returning.add(out, target.catalog()));
    }
    if (has_update_triggers(statement)) {
      // A RAISE(IGNORE) of an AFTER trigger leaves the written row counted.
      const trigger::TriggerContext after = trigger_context(&*old_row, &row);
      QV_TRY(bool ignored, trigger::fire(statement.triggers, sql::TriggerTime::After, target, after));
      (void)ignored;
    }
  }
  return outcome;
}

}  // namespace qv::exec::dml::update
