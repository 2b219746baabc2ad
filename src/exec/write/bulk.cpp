/*
 * Decides which INSERTs may take the bulk road and collects their rows in memory, writing to no
 * tree. The shape tests read only the statement and its table's declarations, while
 * bulk_target_ready looks at the live tree. Building::add then takes one supplied row at a time
 * through defaults, constraints, the duplicate test and the computed index entries. BulkKeys
 * serves both rowid allocation and that duplicate test, so a rowid must go into it exactly when
 * its row is kept.
 */
#include "exec/write/bulk.h"

#include <algorithm>
#include <utility>

#include "exec/write/row_write.h"

namespace qv::exec::dml::insert::bulk {
namespace {

bool abort_or_none(Action a) { return a == kAbort || a == kNoAction; }

bool has_foreign_keys(const TableInfo& table) {
  return !table.foreign_keys.empty() || !table.foreign_key_triggers.empty();
}

// Gives kNoAction when the table has no rowid alias or the alias position lies past the columns.
Action alias_clause(const TableInfo& table) {
  if (!table.rowid_alias || *table.rowid_alias >= table.columns.size()) return kNoAction;
  return action_of(table.columns[*table.rowid_alias].primary_key_conflict);
}

}  // namespace

// Answers from memory alone, so once ask_written has dropped the list and set, holds is the one to
// ask. The binary search relies on rowids_ being sorted, which is true as long as set_ is empty.
bool BulkKeys::contains(std::int64_t rowid) const {
  if (set_) return set_->contains(rowid);
  if (!largest_ || *largest_ < rowid) return false;
  return std::binary_search(rowids_.begin(), rowids_.end(), rowid);
}

Result<bool> BulkKeys::holds(std::int64_t rowid) {
  if (!written_) return contains(rowid);
  // A rowid above the largest cannot have been seen, so rowids arriving in increasing order never
  // cost a lookup through written_.
  if (!largest_ || *largest_ < rowid) return false;
  return written_(rowid);
}

// largest_ survives, since holds and highest still depend on it.
void BulkKeys::ask_written(Written written) {
  written_ = std::move(written);
  rowids_ = {};
  set_.reset();
}

void BulkKeys::insert(std::int64_t rowid) {
  if (written_) {
    // Once in, the row is where `written` looks.
  } else if (set_) {
    set_->insert(rowid);
  } else if (largest_ && *largest_ >= rowid) {
    // The first rowid not above the largest ends the sorted phase: after 1, 2, 5, a 3 moves all
    // three into a set with room asked for four, then joins them.
    set_.emplace(rowids_.size() + 1, hash::KeyedHasher(hash::table_keys()));
    set_->insert(rowids_.begin(), rowids_.end());
    set_->insert(rowid);
  }
  // The list keeps growing in arrival order even beside the set, so from then on it may be
  // unsorted.
  if (!written_) rowids_.push_back(rowid);
  largest_ = largest_ ? std::max(*largest_, rowid) : rowid;
}

// With any_source true the source need not be a SELECT; the other conditions stay the same.
bool bulk_shape_with(const sql::BoundInsert& statement, bool any_source) {
  const TableInfo& table = *statement.table;
  if (!any_source && statement.source.kind() != sql::BoundInsertSource::Kind::Select) return false;
  if (table.kind != sql::TableKind::Table || table.without_rowid || table.autoincrement) return false;
  if (!statement.triggers.empty() || !statement.upserts.empty() || !statement.returning.empty()) return false;
  if (!abort_or_none(action_of(statement.conflict))) return false;
  for (const ColumnInfo& c : table.columns) {
    const Action not_null = action_of(c.not_null_conflict);
    // A column's NOT NULL clause is refused only for rollback and fail, a looser test than the one
    // for key clauses.
    if (not_null == kRollback || not_null == kFail) return false;
    if (!abort_or_none(action_of(c.primary_key_conflict))) return false;
  }
  if (!abort_or_none(alias_clause(table))) return false;
  return !has_foreign_keys(table);
}

bool bulk_shape(const sql::BoundInsert& statement) { return bulk_shape_with(statement, false); }

bool runs_rows_at_once(const sql::BoundInsert& statement) {
  const TableInfo& table = *statement.table;
  const auto* values = std::get_if<sql::BoundInsertSource::Rows>(&statement.source.value);
  if (!values || values->rows.size() != 1 || values->rows[0].size() != statement.width) return false;
  for (std::size_t i = 0; i < values->rows[0].size(); ++i) {
    const auto* p = std::get_if<sql::BoundExpr::Parameter>(&values->rows[0][i].node);
    // Value i must be parameter i + 1, so that a parameter row is also the VALUES row: (?1, ?2)
    // qualifies, (?2, ?1) and (?1, 5) do not.
    if (!p || p->number != i + 1) return false;
  }
  if (table.kind != sql::TableKind::Table) return false;
  if (!statement.triggers.empty() || !statement.replace_triggers.empty() || !statement.upserts.empty() ||
      !statement.returning.empty())
    return false;
  if (!abort_or_none(action_of(statement.conflict)) || !abort_or_none(alias_clause(table))) return false;
  for (const ColumnInfo& c : table.columns)
    if (!abort_or_none(action_of(c.not_null_conflict)) || !abort_or_none(action_of(c.primary_key_conflict)))
      return false;
  for (const IndexInfo& index : table.indexes)
    if (!abort_or_none(action_of(index.conflict))) return false;
  return !has_foreign_keys(table);
}

bool has_unique_index(const TableInfo& table) {
  for (const IndexInfo& index : table.indexes)
    if (index.unique && entries::has_own_tree(table, index)) return true;
  return false;
}

std::vector<std::pair<std::size_t, std::vector<std::vector<OwnedDatum>>>> computed_indexes(const TableInfo& table) {
  std::vector<std::pair<std::size_t, std::vector<std::vector<OwnedDatum>>>> out;
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const IndexInfo& index = table.indexes[i];
    if (!entries::has_own_tree(table, index)) continue;
    const bool expression =
        std::ranges::any_of(index.columns, [](const sql::IndexColumnInfo& k) { return !k.column || k.expr_sql; });
    // The position kept is the one in table.indexes: with a plain index at 0 and a partial one at
    // 1, the result holds a single pair, numbered 1.
    if (index.partial_sql || expression) out.emplace_back(i, std::vector<std::vector<OwnedDatum>>{});
  }
  return out;
}

Result<bool> bulk_target_ready(const sql::BoundInsert& statement, WriteTarget& target) {
  const TableInfo& table = *statement.table;
  if (target.captures(table.root)) return false;
  QV_TRY(std::shared_ptr<const TreeLayout> layout, target::table_layout(target, table));
  if (layout->key_columns != 1 || !target::has_rowid(table)) return false;
  QV_TRY(WriteParts parts, target.parts_for(table.root));
  tree::PagedTree* tree = parts.trees->get_mut(table.root);
  if (!tree) return fail(target::no_tree_error(table));
  bool live = false;
  // Walks the leaves from the end and stops at the first with a live key. A leaf without one does
  // not settle the matter, as an earlier leaf may still hold rows.
  QV_TRY_VOID(tree->visit_reverse(parts.database->pool(), std::nullopt, [&](const tree::LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::optional<std::int64_t> key, leaf.largest_live_int_key());
    live = key.has_value();
    return !live;
  }));
  return !live;
}

// An error can leave entries of the failed row in computed, so the lists agree with rows only
// while each add has succeeded.
Result<void> Building::add(const sql::BoundInsert& statement, const CompiledInsert& compiled, WriteTarget& target,
                           const Row& supplied) {
  const TableInfo& table = *statement.table;
  const Action action = action_of(statement.conflict);
  const std::optional<std::int64_t> remembered = cache;
  QV_TRY(Row row, new_row(table, compiled, supplied, cache, keys));
  QV_TRY_VOID(fill_row(compiled, row));
  const TableContext context{&table, compiled.layout, &target, compiled.space.get(), &compiled.declarations};
  QV_TRY(rows::Verdict verdict, rows::check_columns(context, row, action));
  bool keep = verdict == rows::Verdict::Keep;
  if (keep) {
    QV_TRY_VOID(compiled.declarations.types_are_met(table, row));
    QV_TRY(keep, compiled.declarations.checks_are_met(*compiled.space, row, action == kIgnore));
  }
  if (!keep) {
    // Building the row may have moved the cached rowid; putting it back keeps a skipped row from
    // using one up.
    cache = remembered;
    return {};
  }
  if (row.empty() || !row[0].view().is_integer())
    return fail(DbError::detailed(code::kMisuse, "a row built for a bulk insert has no rowid"));
  const std::int64_t rowid = row[0].view().as_integer();
  // Must come before keys.insert, or the row would collide with itself.
  QV_TRY(bool taken, keys.holds(rowid));
  if (taken) {
    // The statement's own conflict clause wins over the one on the rowid alias column.
    const Action mode = action != kNoAction ? action : alias_clause(table);
    return fail(unique::rowid_conflict_error(table).or_unwind(unwind_of(mode)));
  }
  for (auto& [position, entries_of] : computed) {
    if (position >= table.indexes.size()) continue;
    QV_TRY(bool in, entries::belongs(context, position, row));
    // A partial index may get fewer entries than there are rows: if two of three rows belong, its
    // list has two.
    if (!in) continue;
    QV_TRY(std::vector<OwnedDatum> key, entries::index_key(context, position, row));
    entries_of.push_back(std::move(key));
  }
  // The rowid and the row are recorded together, after each step that can skip or refuse the row.
  keys.insert(rowid);
  rows.push_back(std::move(row));
  return {};
}

}  // namespace qv::exec::dml::insert::bulk
