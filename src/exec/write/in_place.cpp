#include "exec/write/in_place.h"

#include "exec/write/held_budget.h"
#include "exec/write/index_entries.h"
#include "exec/write/row_write.h"
#include "exec/write/update_resolution.h"
#include "exec/write/walk_order.h"

namespace qv::exec::dml::update {
namespace {

void add_one(std::uint64_t& count) { count = count == UINT64_MAX ? UINT64_MAX : count + 1; }

// The index entries a row's change moves: for each index with a tree of its
// own whose entry differs, the entry taken out and the one put in (either
// none when the row leaves or joins a partial index).
struct EntryChange {
  std::size_t index = 0;
  std::optional<std::vector<OwnedDatum>> stale, fresh;
};

Result<void> entry_changes(const TableContext& context, const Row& old_row, const Row& row,
                           std::vector<EntryChange>& out) {
  out.clear();
  const TableInfo& table = *context.table;
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    if (!entries::has_own_tree(table, table.indexes[i])) continue;
    QV_TRY(bool was, entries::belongs(context, i, old_row));
    QV_TRY(bool is, entries::belongs(context, i, row));
    if (!was && !is) continue;
    EntryChange change{i, std::nullopt, std::nullopt};
    if (was) {
      QV_TRY(change.stale, entries::index_key(context, i, old_row));
    }
    if (is) {
      QV_TRY(change.fresh, entries::index_key(context, i, row));
    }
    if (was && is &&
        std::equal(change.stale->begin(), change.stale->end(), change.fresh->begin(), change.fresh->end(),
                   rows::same_value))
      continue;
    out.push_back(std::move(change));
  }
  return {};
}

enum class Decision : std::uint8_t { Skip, Keep };

// The new row of one old row with its checks; Skip when a check skips it.
Result<Decision> decide(const PreparedUpdate& prepared, const TableContext& context, Action action, const Row& old_row,
                        Row& row) {
  QV_TRY_VOID(new_row_into(prepared, old_row, row));
  // The rowid takes its integer form first: stored generated columns read it.
  QV_TRY_VOID(check_rowid(*context.table, row));
  QV_TRY_VOID(complete_row(prepared, row));
  QV_TRY(rows::Verdict verdict, rows::check_columns(context, row, action));
  if (verdict == rows::Verdict::Skip) return Decision::Skip;
  QV_TRY_VOID(prepared.declarations.types_are_met(*context.table, row));
  QV_TRY(bool passes, prepared.declarations.checks_are_met(*prepared.space, row, action == kIgnore));
  return passes ? Decision::Keep : Decision::Skip;
}

}  // namespace

bool keeps_walk_order(const sql::BoundUpdate& statement, const TableInfo& table) {
  const std::vector<sql::ColumnNumber> primary = table.without_rowid ? table.primary_key() : std::vector<sql::ColumnNumber>{};
  std::vector<sql::ColumnNumber> written;
  for (const sql::BoundAssignment& a : statement.assignments) {
    if (a.rowid || (table.rowid_alias && *table.rowid_alias == a.column)) return false;
    if (std::ranges::find(primary, a.column) != primary.end()) return false;
    written.push_back(a.column);
  }
  return walks_an_index(statement.filter, statement.target, table, written);
}

bool in_place_qualifies(const sql::BoundUpdate& statement, const PreparedUpdate& prepared, bool captured,
                        std::size_t keys) {
  return statement.triggers.empty() && prepared.returning.empty() && !captured && !prepared.from && keys >= 2;
}

Result<bool> run_in_place(const sql::BoundUpdate& statement, const PreparedUpdate& prepared,
                          const TableContext& context, physical::params::Params& params, const KeyList& keys,
                          const entries::OrderedKeys* in_key_order, std::uint32_t depth, Action action,
                          WriteOutcome& outcome) {
  const TableInfo& table = *context.table;
  WriteTarget& target = *context.target;
  const TreeLayout& layout = *prepared.layout;
  std::optional<entries::OrderedKeys> walked_keys;
  if (!in_key_order) {
    QV_TRY(walked_keys, entries::ordered_keys(target, table.root, keys, layout.key_columns));
    if (!walked_keys->as_given()) {
      if (walked_keys->size() != keys.size()) return false;  // a duplicate key: row by row
      // Moved in the walk's order, so only keys the walk gave in the tree's order.
      Row given, ordered;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        keys.load(i, given);
        walked_keys->load(i, ordered);
        const std::size_t width = std::min<std::size_t>(given.size(), layout.key_columns);
        if (!std::equal(ordered.begin(), ordered.end(), given.begin(), given.begin() + width, rows::same_value))
          return false;
      }
    }
  }
  const entries::OrderedKeys& sorted = in_key_order ? *in_key_order : *walked_keys;
  // The keys are borrowed a bounded window at a time.
  std::vector<std::vector<Datum>> run;
  std::size_t window_start = 0;
  std::uint64_t budget = 0;
  {
    QV_TRY(WriteParts parts, target.parts_for(table.root));
    parts.log->expect_undo(sorted.size());
    budget = held::budget(*parts.database);
  }
  auto count = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      add_one(outcome.count);
      target.add_changes(depth == 0 ? 1 : 0);
    }
  };
  // A row whose change moves only entries of indexes that are not unique is
  // changed in its leaf, its entries written after the leaves; an entry of a
  // unique index is checked against the rows moved before it, so such a row
  // is handed back. The deciding reads no index when no SET value holds a
  // subquery, and every entry is written before a handed-back row is.
  entries::PendingEntries pending;
  std::size_t at = 0;
  std::size_t calls = 0;  // callbacks of the current tree call: the place of the next row is at + calls
  Row old_row;
  Row row;
  std::vector<EntryChange> changes;
  auto decision = [&](std::span<const Datum> stored) -> Result<tree::RunChange> {
    const std::size_t place = at + calls++;
    old_row.clear();
    for (const Datum& d : stored) old_row.push_back(OwnedDatum::from_datum(d));
    // A row whose deciding fails is handed back, so that the rows changed
    // before it in its leaf are written first (a FAIL keeps them) and the
    // error comes from the row-by-row road.
    const Result<Decision> d = decide(prepared, context, action, old_row, row);
    if (!d) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
    if (*d == Decision::Skip) return tree::RunChange{tree::RunChange::Kind::Skip, 0, {}};
    if (!rows::same_key(layout, old_row, row) || old_row.size() != row.size())
      return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
    if (!entry_changes(context, old_row, row, changes)) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
    if (!changes.empty()) {
      if (!prepared.decides_without_reads) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
      for (const EntryChange& c : changes)
        if (table.indexes[c.index].unique) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
    }
    std::optional<std::size_t> changed;
    for (std::size_t p = 0; p < row.size(); ++p) {
      if (rows::same_value(old_row[p], row[p])) continue;
      if (changed) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
      changed = p;
    }
    if (!changed) return tree::RunChange{tree::RunChange::Kind::Unchanged, 0, {}};
    if (*changed < layout.key_columns) return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}};
    for (EntryChange& c : changes) {
      if (c.stale) pending.remove(c.index, place, *c.stale);
      if (c.fresh) pending.put(c.index, place, *c.fresh);
    }
    return tree::RunChange{tree::RunChange::Kind::Set, *changed, std::move(row[*changed])};
  };
  // The rows changed in their leaves keep their entries whatever follows:
  // a FAIL keeps those rows, and an undone statement undoes the entries too.
  auto walk = [&]() -> Result<void> {
    std::optional<std::uint64_t> hint;
    while (at < sorted.size()) {
      if (at >= window_start + run.size()) {
        window_start = at;
        run.resize(std::min(sorted.size() - at, held::kWalkWindow));
        for (std::size_t i = 0; i < run.size(); ++i) sorted.borrow(at + i, run[i]);
      }
      QV_TRY(WriteParts parts, target.parts_for(table.root));
      tree::PagedTree* tree = parts.trees->get_mut(table.root);
      if (!tree) return fail(target::no_tree_error(table));
      tree::UpdateState state;
      calls = 0;
      const Result<void> stepped = tree->update_sorted(*parts.database, *parts.log,
                                                       std::span(run).subspan(at - window_start), hint, decision, state);
      if (!stepped) {
        pending.drop_from(at);
        return stepped;
      }
      pending.drop_from(at + state.consumed);
      count(state.changed);
      at += state.consumed;
      // Entries past the budget are written now: their rows are changed in
      // their leaves, and no deciding that leaves an entry pending reads an
      // index.
      if (pending.held_bytes() >= budget) QV_TRY_VOID(pending.write(context));
      if (!state.stopped) continue;
      // A handed-back row: its new row is decided again from the row as
      // stored, with every index brought up to date first.
      QV_TRY_VOID(pending.write(context));
      std::optional<Row> stopped_row = std::move(*state.stopped);
      const Row key = sorted.key(at);
      ++at;
      Row handed;
      QV_TRY(Decision d, decide(prepared, context, action, *stopped_row, handed));
      if (d == Decision::Skip) continue;
      QV_TRY(Resolution r, resolve_unique(statement, context, params, handed, stopped_row, key, depth, action));
      if (r == Resolution::Skip) continue;
      QV_TRY_VOID(rows::rewrite_row(context, *stopped_row, handed));
      count(1);
    }
    return {};
  };
  const Result<void> walked = walk();
  const Result<void> written = pending.write(context);
  if (!walked) return fail(walked.error());
  if (!written) return fail(written.error());
  return true;
}

}  // namespace qv::exec::dml::update
