#include <algorithm>

#include "exec/write/index_entries.h"
#include "exec/write/trigger.h"

namespace qv::exec::dml::deletion {
namespace {

using physical::params::Params;
using sql::BoundDelete;

void add_one(std::uint64_t& count) { count = count == UINT64_MAX ? UINT64_MAX : count + 1; }

Result<Row> returning_row(const std::vector<expr::tree::EvalPtr>& returning, const RowSpace& space, const Row& row) {
  Row out;
  for (const expr::tree::EvalPtr& eval : returning) {
    QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
    out.push_back(std::move(value));
  }
  return out;
}

// Runs keys through a tree in its order, as many per call as one leaf takes.
Result<void> delete_run(WriteTarget& target, std::uint32_t root, const std::vector<std::vector<OwnedDatum>>& keys,
                        const tree::DeleteCallback& callback, bool want_values, bool required,
                        const TableInfo& table) {
  std::vector<std::vector<Datum>> run;
  run.reserve(keys.size());
  for (const auto& k : keys) run.push_back(tree::datum::borrow_row(k));
  std::optional<std::uint64_t> hint;
  std::size_t at = 0;
  while (at < run.size()) {
    QV_TRY(WriteParts parts, target.parts_for(root));
    tree::PagedTree* tree = parts.trees->get_mut(root);
    if (!tree) {
      if (required) return fail(target::no_tree_error(table));
      return {};
    }
    QV_TRY(std::size_t consumed,
           tree->delete_sorted(*parts.database, *parts.log, std::span(run).subspan(at), hint, callback, want_values));
    at += std::max<std::size_t>(consumed, 1);
  }
  return {};
}

}  // namespace

Result<void> delete_sorted_rows(const TableContext& context, const std::vector<Row>& keys, std::uint32_t depth,
                                WriteOutcome& outcome) {
  const TableInfo& table = *context.table;
  WriteTarget& target = *context.target;
  std::vector<std::vector<OwnedDatum>> truncated;
  truncated.reserve(keys.size());
  for (const Row& k : keys)
    truncated.emplace_back(k.begin(), k.begin() + std::min<std::size_t>(k.size(), context.layout->key_columns));
  QV_TRY(std::vector<std::vector<OwnedDatum>> sorted, entries::sorted_keys(target, table.root, std::move(truncated)));
  // One collection of entries per index with a tree of its own.
  std::vector<std::pair<std::size_t, std::vector<std::vector<OwnedDatum>>>> collections;
  for (std::size_t i = 0; i < table.indexes.size(); ++i)
    if (entries::has_own_tree(table, table.indexes[i])) collections.emplace_back(i, std::vector<std::vector<OwnedDatum>>{});
  {
    QV_TRY(WriteParts parts, target.parts_for(table.root));
    const std::size_t per_key = collections.size() + 1;
    parts.log->expect_undo(sorted.size() > SIZE_MAX / per_key ? SIZE_MAX : sorted.size() * per_key);
  }
  const tree::DeleteCallback collect = [&](std::span<const Datum> old_row) -> Result<void> {
    add_one(outcome.count);
    target.add_changes(depth == 0 ? 1 : 0);
    if (collections.empty()) return {};
    Row row;
    for (const Datum& d : old_row) row.push_back(OwnedDatum::from_datum(d));
    for (auto& [position, collected] : collections) {
      QV_TRY(bool in, entries::belongs(context, position, row));
      if (!in) continue;
      QV_TRY(std::vector<OwnedDatum> key, entries::index_key(context, position, row));
      collected.push_back(std::move(key));
    }
    return {};
  };
  QV_TRY_VOID(delete_run(target, table.root, sorted, collect, !collections.empty(), true, table));
  const tree::DeleteCallback nothing = [](std::span<const Datum>) -> Result<void> { return {}; };
  for (auto& [position, collected] : collections) {
    const std::uint32_t root = table.indexes[position].root;
    QV_TRY(std::vector<std::vector<OwnedDatum>> ordered, entries::sorted_keys(target, root, std::move(collected)));
    QV_TRY_VOID(delete_run(target, root, ordered, nothing, false, false, table));
  }
  return {};
}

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
  RowSpace space({statement.target}, layout, view || table.without_rowid);
  std::vector<const sql::BoundExpr*> reading;
  for (const sql::BoundResultColumn& c : statement.returning) reading.push_back(&c.expr);
  QV_TRY_VOID(space.with_subqueries(reading, table.root));
  space.use_run(catalog, params);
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
  // Without per-row work the keys go in one sorted run over each tree.
  const bool per_row = !statement.triggers.empty() || keys.size() < 2 || !returning.empty() || captured;
  if (!per_row) {
    QV_TRY_VOID(delete_sorted_rows(context, keys, depth, outcome));
    return outcome;
  }
  for (const Row& key_row : keys) {
    const std::span<const OwnedDatum> key(key_row.data(), std::min<std::size_t>(key_row.size(), layout->key_columns));
    QV_TRY(std::optional<Row> row, target::read_row(target, table.root, key));
    if (!row) continue;
    if (!statement.triggers.empty()) {
      const trigger::TriggerContext before = trigger_context(&*row);
      QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::Before, target, before));
      if (skip) continue;
      // Removed as the BEFORE triggers left it, so its stored entries go.
      QV_TRY(row, target::read_row(target, table.root, key));
      if (!row) continue;
    }
    QV_TRY_VOID(entries::remove_row(context, *row));
    std::optional<Row> returned;
    if (!returning.empty()) {
      QV_TRY(Row out, returning_row(returning, space, *row));
      returned = std::move(out);
    }
    if (!statement.triggers.empty()) {
      const trigger::TriggerContext after = trigger_context(&*row);
      QV_TRY(bool ignored, trigger::fire(statement.triggers, sql::TriggerTime::After, target, after));
      (void)ignored;
    }
    add_one(outcome.count);
    target.add_changes(depth == 0 ? 1 : 0);
    if (returned) outcome.returning.push_back(std::move(*returned));
  }
  return outcome;
}

}  // namespace qv::exec::dml::deletion
