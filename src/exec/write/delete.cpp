#include <algorithm>
#include <optional>

#include "exec/write/held_budget.h"
#include "exec/write/held_keys.h"
#include "exec/write/index_entries.h"
#include "exec/write/prepared_delete.h"
#include "exec/write/trigger.h"
#include "exec/write/walk_order.h"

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

// For each index with a tree of its own, the record slots its entry takes
// from a removed row (its key columns, then the row's identity), when every
// such index keys plain stored columns with no condition; none when an entry
// needs the whole row.
std::optional<std::vector<std::vector<std::uint64_t>>> slots_entries_read(const TableContext& context) {
  const TableInfo& table = *context.table;
  const TreeLayout& layout = *context.layout;
  std::vector<std::vector<std::uint64_t>> out;
  for (const IndexInfo& index : table.indexes) {
    if (!entries::has_own_tree(table, index)) continue;
    if (index.partial_sql) return std::nullopt;
    std::vector<std::uint64_t>& slots = out.emplace_back();
    for (const sql::IndexColumnInfo& key : index.columns) {
      const std::optional<sql::ColumnNumber> column = key.plain_column();
      if (!column || *column >= layout.column_map.size() || !layout.column_map[*column] ||
          *column >= table.columns.size() || table.columns[*column].generated)
        return std::nullopt;
      slots.push_back(*layout.column_map[*column]);
    }
    slots.insert(slots.end(), layout.identity.begin(), layout.identity.end());
  }
  return out;
}

}  // namespace

Result<void> delete_sorted_rows(const TableContext& context, const KeyList& keys, std::uint32_t depth,
                                WriteOutcome& outcome) {
  const TableInfo& table = *context.table;
  WriteTarget& target = *context.target;
  QV_TRY(entries::OrderedKeys sorted, entries::ordered_keys(target, table.root, keys, context.layout->key_columns));
  // One collection of entries per index with a tree of its own.
  std::vector<std::pair<std::size_t, HeldKeys>> collections;
  for (std::size_t i = 0; i < table.indexes.size(); ++i)
    if (entries::has_own_tree(table, table.indexes[i])) collections.emplace_back(i, HeldKeys{});
  std::uint64_t budget = 0;
  {
    QV_TRY(WriteParts parts, target.parts_for(table.root));
    const std::size_t per_key = collections.size() + 1;
    parts.log->expect_undo(sorted.size() > SIZE_MAX / per_key ? SIZE_MAX : sorted.size() * per_key);
    budget = held::budget(*parts.database);
  }
  // Entries of plain columns are taken from the stored values as they are.
  const std::optional<std::vector<std::vector<std::uint64_t>>> slots = slots_entries_read(context);
  // The entries of the removed rows are held until they pass the budget,
  // then taken out of their indexes, so that a DELETE of many rows holds a
  // bounded part of them. The rows to remove were decided before any went
  // and nothing reads the indexes in between, so each part's entries may go
  // before the next part's rows.
  Row row;
  const tree::DeleteCallback collect = [&](std::span<const Datum> old_row) -> Result<void> {
    add_one(outcome.count);
    target.add_changes(depth == 0 ? 1 : 0);
    if (collections.empty()) return {};
    if (slots) {
      for (std::size_t c = 0; c < collections.size(); ++c) collections[c].second.add_picked(old_row, (*slots)[c]);
      return {};
    }
    row.clear();
    for (const Datum& d : old_row) row.push_back(OwnedDatum::from_datum(d));
    for (auto& [position, collected] : collections) {
      QV_TRY(bool in, entries::belongs(context, position, row));
      if (!in) continue;
      QV_TRY(std::vector<OwnedDatum> key, entries::index_key(context, position, row));
      collected.add(key);
    }
    return {};
  };
  const tree::DeleteCallback nothing = [](std::span<const Datum>) -> Result<void> { return {}; };
  auto remove_entries = [&]() -> Result<void> {
    for (auto& [position, collected] : collections) {
      if (collected.empty()) continue;
      const std::uint32_t root = table.indexes[position].root;
      QV_TRY_VOID(entries::delete_in_order(target, root, collected, nothing, false, false, table));
      collected.clear();
    }
    return {};
  };
  auto held_bytes = [&] {
    std::uint64_t bytes = 0;
    for (const auto& [position, collected] : collections) bytes += collected.held_bytes();
    return bytes;
  };
  const entries::LeafDone after_leaf = [&]() -> Result<void> {
    return held_bytes() >= budget ? remove_entries() : Result<void>{};
  };
  QV_TRY_VOID(entries::delete_in_order(target, table.root, sorted, collect, !collections.empty(), true, table,
                                       collections.empty() ? entries::LeafDone{} : after_leaf));
  return remove_entries();
}

Result<WriteOutcome> delete_rows(const BoundDelete& statement, WriteTarget& target, Params& params,
                                 const KeyList& keys) {
  return delete_at(statement, target, params, keys, 0, kNoAction);
}

Result<WriteOutcome> delete_at(const BoundDelete& statement, WriteTarget& target, Params& params,
                               const KeyList& keys, std::uint32_t depth, Action action) {
  PreparedSlot slot;
  return delete_at_cached(statement, target, params, keys, depth, action, slot);
}

Result<WriteOutcome> delete_cached(const BoundDelete& statement, WriteTarget& target, Params& params,
                                   const KeyList& keys, PreparedSlot& slot) {
  return delete_at_cached(statement, target, params, keys, 0, kNoAction, slot);
}

Result<WriteOutcome> delete_at_cached(const BoundDelete& statement, WriteTarget& target, Params& params,
                                      const KeyList& keys, std::uint32_t depth, Action action,
                                      PreparedSlot& slot) {
  const TableInfo& table = *statement.table;
  const bool view = table.kind == sql::TableKind::View;
  std::shared_ptr<const TreeLayout> layout;
  if (view) {
    layout = target::view_layout(table);
  } else {
    QV_TRY(layout, target::table_layout(target, table));
  }
  QV_TRY(std::shared_ptr<const PreparedDelete> held, take_or_prepare(statement, target, params, layout, slot));
  const PreparedDelete& prepared = *held;
  const RowSpace& space = *prepared.space;
  const std::vector<expr::tree::EvalPtr>& returning = prepared.returning;
  auto trigger_context = [&](const Row* old_row) {
    return trigger::TriggerContext{&table, layout, depth, action, &params, old_row, nullptr, std::nullopt};
  };
  WriteOutcome outcome;
  if (view) {
    Row row;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keys.load(i, row);
      const trigger::TriggerContext context = trigger_context(&row);
      QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::InsteadOf, target, context));
      if (skip) continue;
      add_one(outcome.count);
      if (!returning.empty()) {
        QV_TRY(Row out, returning_row(returning, space, row));
        QV_TRY_VOID(outcome.returning.add(out, target.catalog()));
      }
    }
    return outcome;
  }
  const TableContext context{&table, layout, &target, &space, &prepared.declarations};
  const bool captured = target.captures(table.root);
  // Without per-row work the keys go in one sorted run over each tree.
  const bool per_row = !statement.triggers.empty() || keys.size() < 2 || !returning.empty() || captured;
  if (!per_row) {
    QV_TRY_VOID(delete_sorted_rows(context, keys, depth, outcome));
    return outcome;
  }
  // Rows not removed in the walk's order are removed in the table's key
  // order, as SQLite removes them; what a trigger reads depends on it.
  std::optional<entries::OrderedKeys> in_key_order;
  if (keys.size() >= 2 && statement.order_by.empty() && !walks_an_index(statement.filter, statement.target, table, {})) {
    QV_TRY(in_key_order, entries::ordered_keys(target, table.root, keys, layout->key_columns));
  }
  Row key_row;
  const std::size_t count = in_key_order ? in_key_order->size() : keys.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (in_key_order)
      in_key_order->load(i, key_row);
    else
      keys.load(i, key_row);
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
    if (returned) QV_TRY_VOID(outcome.returning.add(*returned, target.catalog()));
  }
  return outcome;
}

}  // namespace qv::exec::dml::deletion
