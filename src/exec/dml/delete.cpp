/*
 * Deletes the rows that a list of keys names and gathers the count, the RETURNING rows and any
 * captured old rows. delete_rows starts a statement at depth 0, and delete_at does the work at a
 * given depth. For a view only INSTEAD OF triggers run. For a table each key goes through a read,
 * the BEFORE triggers, a second read, the removal and the AFTER triggers, in that order.
 */
#include <algorithm>

#include "exec/dml/index_entries.h"
#include "exec/dml/trigger.h"

namespace qv::exec::dml::deletion {
namespace {

using physical::params::Params;
using sql::BoundDelete;

// Saturates, so a full count stays at UINT64_MAX and does not wrap to 0.
void add_one(std::uint64_t& count) { count = count == UINT64_MAX ? UINT64_MAX : count + 1; }

Result<Row> returning_row(const std::vector<expr::tree::EvalPtr>& returning, const RowSpace& space, const Row& row) {
  Row out;
  for (const expr::tree::EvalPtr& eval : returning) {
    QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

Result<WriteOutcome> delete_rows(const BoundDelete& statement, WriteTarget& target, Params& params,
                                 const std::vector<Row>& keys) {
  return delete_at(statement, target, params, keys, 0, kNoAction);
}

Result<WriteOutcome> delete_at(const BoundDelete& statement, WriteTarget& target, Params& params,
                               const std::vector<Row>& keys, std::uint32_t depth, Action action) {
  const TableInfo& table = *statement.table;
  const bool view = table.kind == sql::TableKind::View;
  std::shared_ptr<const TreeLayout> layout;
  if (view) {
    layout = target::view_layout(table);
  } else {
    QV_TRY(layout, target::table_layout(target, table));
  }
  TreeCatalog& catalog = target.catalog();
  // A view has no row id to offer, so its expressions are compiled as for a table without one.
  RowSpace space({statement.target}, layout, view || table.without_rowid);
  std::vector<expr::tree::EvalPtr> returning;
  for (const sql::BoundResultColumn& c : statement.returning) {
    QV_TRY(expr::tree::EvalPtr eval, space.compile(c.expr, params, catalog));
    returning.push_back(std::move(eval));
  }
  auto trigger_context = [&](const Row* old_row) {
    return trigger::TriggerContext{&table, layout, depth, action, &params, old_row, nullptr};
  };
  WriteOutcome outcome;
  if (view) {
    // A view has no tree to read from, so each key here is the whole old row, handed to the
    // triggers and to RETURNING as it is.
    for (const Row& row : keys) {
      const trigger::TriggerContext context = trigger_context(&row);
      QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::InsteadOf, target, context));
      if (skip) continue;
      add_one(outcome.count);
      if (!returning.empty()) {
        QV_TRY(Row out, returning_row(returning, space, row));
        outcome.returning.push_back(std::move(out));
      }
    }
    return outcome;
  }
  const BoundDeclarations bound{nullptr, nullptr, &statement.index_exprs};
  QV_TRY(WriteDeclarations declarations, WriteDeclarations::compile(table, space, bound, params, catalog));
  const TableContext context{&table, layout, &target, &space, &declarations};
  const bool captured = target.captures(table.root);
  // Without per-row work the keys go in the tree's order.
  const bool per_row = !statement.triggers.empty() || keys.size() < 2 || !returning.empty() || captured;
  // Declared outside the branch because run may point at it for the whole loop.
  std::vector<Row> ordered;
  const std::vector<Row>* run = &keys;
  if (!per_row) {
    std::vector<std::vector<OwnedDatum>> truncated;
    // The given rows may be longer than the key, so each is cut to the leading key columns before
    // sorting.
    for (const Row& k : keys)
      truncated.emplace_back(k.begin(), k.begin() + std::min<std::size_t>(k.size(), layout->key_columns));
    QV_TRY(ordered, entries::sorted_keys(target, table.root, std::move(truncated)));
    run = &ordered;
  }
  for (const Row& key_row : *run) {
    const std::span<const OwnedDatum> key(key_row.data(), std::min<std::size_t>(key_row.size(), layout->key_columns));
    QV_TRY(std::optional<Row> row, target::read_row(target, table.root, key));
    // The row may already be gone, for instance through a trigger fired for an earlier key; such a
    // key is passed over and not counted.
    if (!row) continue;
    if (!statement.triggers.empty()) {
      const trigger::TriggerContext before = trigger_context(&*row);
      QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::Before, target, before));
      if (skip) continue;
      // Removed as the BEFORE triggers left it, so its stored entries go.
      QV_TRY(row, target::read_row(target, table.root, key));
      // A BEFORE trigger may have deleted this very row, which leaves nothing to remove or count.
      if (!row) continue;
    }
    QV_TRY_VOID(entries::remove_row(context, *row));
    std::optional<Row> returned;
    // RETURNING reads the copy in memory, so it still works once the row has left the tree, and it
    // is computed before the AFTER triggers run.
    if (!returning.empty()) {
      QV_TRY(Row out, returning_row(returning, space, *row));
      returned = std::move(out);
    }
    if (!statement.triggers.empty()) {
      const trigger::TriggerContext after = trigger_context(&*row);
      // The row is already removed, so a request to skip it comes too late to matter.
      QV_TRY(bool ignored, trigger::fire(statement.triggers, sql::TriggerTime::After, target, after));
      (void)ignored;
    }
    add_one(outcome.count);
    // A delete at depth 1 or more adds no changes to the target, although its own outcome still
    // counts the row.
    target.add_changes(depth == 0 ? 1 : 0);
    if (returned) outcome.returning.push_back(std::move(*returned));
    // The row is moved away here, so this must stay behind every other use of it.
    if (captured) outcome.captured_old.push_back(std::move(*row));
  }
  return outcome;
}

}  // namespace qv::exec::dml::deletion
