/*
 * Finds the first uniqueness rule a candidate row breaks and hands it back as a Conflict: the
 * colliding row's key, the error and the rule's declared action. Nothing is written or resolved
 * here. first_conflict fixes the order of the checks and sends each to a probe of the table tree
 * or of one index tree. Both probes take the old row of an update, so that a row isn't reported
 * for colliding with what it already stores.
 */
#include "exec/write/unique.h"

#include <algorithm>
#include <span>
#include <vector>

#include "sql/bound/bound_write.h"

namespace qv::exec::dml::unique {
namespace {

// Kinds must match as well as values, so an integer 0 and a real 0.0 count as different here.
bool same_values(std::span<const OwnedDatum> a, std::span<const OwnedDatum> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i].view() == b[i].view()) || a[i].kind() != b[i].kind()) return false;
  return true;
}

// Goes from the cheapest test to the dearest: key columns in place, then derived keys, then the
// tree's own comparison, and at last a lookup. Without an old row it goes straight to the lookup.
Result<std::optional<Conflict>> table_key_conflict(const TableContext& context, const Row& row, const Row* old_row) {
  const TreeLayout& layout = *context.layout;
  if (layout.key_columns == 0) return std::optional<Conflict>();
  // An unchanged key, the common case, is seen without copying either key.
  if (old_row && row.size() >= layout.key_columns && old_row->size() >= layout.key_columns &&
      same_values(std::span(row).first(layout.key_columns), std::span(*old_row).first(layout.key_columns)))
    return std::optional<Conflict>();
  const std::vector<OwnedDatum> key = target::key_of(layout, row);
  if (old_row) {
    const std::vector<OwnedDatum> old_key = target::key_of(layout, *old_row);
    if (same_values(key, old_key)) return std::optional<Conflict>();
    // A new key equal to the row's own (0 for 0.0, 'a' for 'A' under NOCASE) replaces it.
    QV_TRY(bool same, target::same_tree_key(*context.target, context.table->root, key, old_key));
    if (same) return std::optional<Conflict>();
  }
  // The row's own key has been ruled out by now, so a hit belongs to another row.
  QV_TRY(bool present, target::key_present(*context.target, context.table->root, key));
  if (!present) return std::optional<Conflict>();
  Conflict c;
  c.table_key = true;
  c.key = key;
  c.error = rowid_conflict_error(*context.table);
  c.declared = table_key_action(*context.table);
  return std::optional<Conflict>(std::move(c));
}

Result<std::optional<Conflict>> index_conflict(const TableContext& context, std::size_t position, const Row& row,
                                               const Row* old_row) {
  const IndexInfo& index = context.table->indexes[position];
  QV_TRY(bool in, entries::belongs(context, position, row));
  if (!in) return std::optional<Conflict>();
  QV_TRY(std::vector<OwnedDatum> key, entries::index_key(context, position, row));
  // Equal keys prove nothing unless the old row was in the index too: if it was outside, it had no
  // entry, and the one found may be another row's.
  if (old_row) {
    QV_TRY(bool old_in, entries::belongs(context, position, *old_row));
    if (old_in) {
      QV_TRY(std::vector<OwnedDatum> old_key, entries::index_key(context, position, *old_row));
      if (same_values(key, old_key)) return std::optional<Conflict>();
    }
  }
  const std::size_t n = index.columns.size();
  if (n == 0) return std::optional<Conflict>();
  for (std::size_t i = 0; i < n; ++i)
    if (key[i].view().is_null()) return std::optional<Conflict>();  // NULLs never collide
  // Only the n declared columns are probed. An entry ends in its row's identity, which would hide
  // a collision if it were compared: with n = 2 and k = 1, the prefix (5, 'a') finds the entry (5,
  // 'a', 42), and 42 names the row.
  QV_TRY(std::optional<Row> entry, entries::find_prefix(*context.target, index.root, std::span(key).first(n)));
  if (!entry) return std::optional<Conflict>();
  const std::size_t k = context.layout->identity.size();
  if (entry->size() < k) return std::optional<Conflict>();
  std::vector<OwnedDatum> identity(entry->end() - static_cast<std::ptrdiff_t>(k), entry->end());
  // The old entry is still in the tree at this point, so a change from 'a' to 'A' under NOCASE
  // finds the row itself.
  if (old_row && same_values(identity, entries::identity_of(context, *old_row))) return std::optional<Conflict>();
  Conflict c;
  c.table_key = false;
  c.index = position;
  c.key = std::move(identity);
  const std::int32_t code = index.origin == sql::IndexOrigin::PrimaryKey ? code::kConstraintPrimarykey
                                                                          : code::kConstraintUnique;
  c.error = DbError::with_text(code, sql::dml::unique_message(*context.table, index));
  c.declared = action_of(index.conflict);
  return std::optional<Conflict>(std::move(c));
}

}  // namespace

// The key of a WITHOUT ROWID table is the index that shares the table's root; otherwise the action
// comes from the column that aliases the rowid, if there is one.
Action table_key_action(const TableInfo& table) {
  if (table.without_rowid) {
    for (const IndexInfo& index : table.indexes)
      if (index.root == table.root) return action_of(index.conflict);
  }
  if (table.rowid_alias && *table.rowid_alias < table.columns.size())
    return action_of(table.columns[*table.rowid_alias].primary_key_conflict);
  return kNoAction;
}

DbError rowid_conflict_error(const TableInfo& table) {
  auto [code, message] = sql::dml::rowid_message(table);
  return DbError::with_text(static_cast<std::int32_t>(code), std::move(message));
}

// Two passes over one order: the rules in priority, then the rest. A rowid table with unique
// indexes 0 to 2 is checked as key, 2, 1, 0; with priority {(2, 1)} that becomes 1, key, 2, 0.
// Named rules keep the table's order among themselves, whatever their order in priority. An empty
// priority starts at the second pass, which then takes every rule.
Result<std::optional<Conflict>> first_conflict(const TableContext& context, const Row& row, const Row* old_row,
                                               const Priority& priority) {
  const TableInfo& table = *context.table;
  // The order of checks: (1, 0) the table key, (2, n) index n.
  std::vector<std::pair<int, std::size_t>> order;
  if (!table.without_rowid) order.emplace_back(1, 0);
  // An index without a tree of its own is left out.
  for (std::size_t i = table.indexes.size(); i-- > 0;)
    if (table.indexes[i].unique && entries::has_own_tree(table, table.indexes[i])) order.emplace_back(2, i);
  if (table.without_rowid) order.emplace_back(1, 0);
  auto named = [&](const std::pair<int, std::size_t>& c) { return std::ranges::find(priority, c) != priority.end(); };
  for (int pass = priority.empty() ? 1 : 0; pass < 2; ++pass) {
    for (const auto& check : order) {
      if (!priority.empty() && named(check) != (pass == 0)) continue;
      QV_TRY(std::optional<Conflict> found, check.first == 1 ? table_key_conflict(context, row, old_row)
                                                             : index_conflict(context, check.second, row, old_row));
      if (found) return found;
    }
  }
  return std::optional<Conflict>();
}

}  // namespace qv::exec::dml::unique
