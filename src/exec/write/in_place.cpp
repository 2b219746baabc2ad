#include "exec/write/in_place.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exec/write/held_budget.h"
#include "exec/write/index_entries.h"
#include "exec/write/row_write.h"
#include "exec/write/update_resolution.h"
#include "exec/write/walk_order.h"

namespace qv::exec::dml::update {
namespace {

void add_one(std::uint64_t& count) { count = count == UINT64_MAX ? UINT64_MAX : count + 1; }

bool same_datum(const Datum& a, const Datum& b) { return a.kind() == b.kind() && a == b; }

// The index entries a row's change moves, for each index with a tree of its
// own whose entry differs: the entry taken out and the one put in (either
// none when the row leaves or joins a partial index). The entries borrow the
// rows' values, and the buffers are kept from row to row.
class EntryChanges {
 public:
  explicit EntryChanges(const TableInfo& table) : by_index_(table.indexes.size()) {
    for (std::size_t i = 0; i < table.indexes.size(); ++i)
      if (entries::has_own_tree(table, table.indexes[i])) trees_.push_back(i);
  }

  bool any_trees() const { return !trees_.empty(); }

  // The indexes whose entries differ between the stored row and the new one.
  Result<void> find(const TableContext& context, std::span<const Datum> old_row, std::span<const Datum> row) {
    changed_.clear();
    for (std::size_t i : trees_) {
      Entry& e = by_index_[i];
      QV_TRY(e.was, entries::entry_values(context, i, old_row, e.stale, e.stale_computed));
      QV_TRY(e.is, entries::entry_values(context, i, row, e.fresh, e.fresh_computed));
      if (!e.was && !e.is) continue;
      if (e.was && e.is && std::ranges::equal(e.stale, e.fresh, same_datum)) continue;
      changed_.push_back(i);
    }
    return {};
  }

  bool empty() const { return changed_.empty(); }
  std::span<const std::size_t> changed() const { return changed_; }

  // Holds the changes found last, for the row at `place`.
  void hold(entries::PendingEntries& pending, std::size_t place) const {
    for (std::size_t i : changed_) {
      const Entry& e = by_index_[i];
      if (e.was) pending.remove(i, place, std::span<const Datum>(e.stale));
      if (e.is) pending.put(i, place, std::span<const Datum>(e.fresh));
    }
  }

 private:
  struct Entry {
    bool was = false, is = false;
    std::vector<Datum> stale, fresh;
    std::vector<OwnedDatum> stale_computed, fresh_computed;
  };
  std::vector<Entry> by_index_;
  std::vector<std::size_t> trees_;    // the indexes with trees of their own
  std::vector<std::size_t> changed_;  // those whose entry the change moves
};

enum class Decision : std::uint8_t { Skip, Keep };

// The checks of a new row; Skip when a check skips it.
Result<Decision> check_new_row(const PreparedUpdate& prepared, const TableContext& context, Action action, Row& row) {
  // The rowid takes its integer form first: stored generated columns read it.
  QV_TRY_VOID(check_rowid(*context.table, row));
  QV_TRY_VOID(complete_row(prepared, row));
  QV_TRY(rows::Verdict verdict, rows::check_columns(context, row, action));
  if (verdict == rows::Verdict::Skip) return Decision::Skip;
  QV_TRY_VOID(prepared.declarations.types_are_met(*context.table, row));
  QV_TRY(bool passes, prepared.declarations.checks_are_met(*prepared.space, row, action == kIgnore));
  return passes ? Decision::Keep : Decision::Skip;
}

// The new row of one old row with its checks.
Result<Decision> decide(const PreparedUpdate& prepared, const TableContext& context, Action action, const Row& old_row,
                        Row& row) {
  QV_TRY_VOID(new_row_into(prepared, old_row, row));
  return check_new_row(prepared, context, action, row);
}

// The same over the old row's values as its leaf holds them.
Result<Decision> decide_from_values(const PreparedUpdate& prepared, const TableContext& context, Action action,
                                    std::span<const Datum> old_row, Row& row) {
  QV_TRY_VOID(new_row_from_values(prepared, old_row, row));
  return check_new_row(prepared, context, action, row);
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
  EntryChanges changes(table);
  Row row;
  std::vector<Datum> row_values;  // the new row's values, borrowed
  std::vector<OwnedDatum> set_values, converted;  // what they borrow when decided over the stored values
  auto rewrite = [] { return tree::RunChange{tree::RunChange::Kind::Rewrite, 0, {}}; };
  auto decision = [&](std::span<const Datum> stored) -> Result<tree::RunChange> {
    const std::size_t place = at + calls++;
    // A row whose deciding fails is handed back, so that the rows changed
    // before it in its leaf are written first (a FAIL keeps them) and the
    // error comes from the row-by-row road.
    bool over_values = false;
    if (prepared.decides_over_values) {
      const Result<bool> plain = new_values_over(prepared, table, stored, row_values, set_values, converted);
      if (!plain) return rewrite();
      over_values = *plain;
    }
    if (!over_values) {
      const Result<Decision> d = decide_from_values(prepared, context, action, stored, row);
      if (!d) return rewrite();
      if (*d == Decision::Skip) return tree::RunChange{tree::RunChange::Kind::Skip, 0, {}};
      row_values.resize(row.size());
      for (std::size_t p = 0; p < row.size(); ++p) row_values[p] = row[p].view();
    }
    const std::span<const Datum> now(row_values);
    if (stored.size() != now.size()) return rewrite();
    // Decided over the stored values with no affinity converting one, only
    // the slots the SET list writes (no key among them) may differ.
    const bool only_written_differ = over_values && converted.empty();
    if (!only_written_differ)
      for (std::size_t k = 0; k < layout.key_columns && k < now.size(); ++k)
        if (!same_datum(stored[k], now[k])) return rewrite();
    if (changes.any_trees()) {
      if (!changes.find(context, stored, now)) return rewrite();
      if (!changes.empty()) {
        if (!prepared.decides_without_reads) return rewrite();
        for (std::size_t i : changes.changed())
          if (table.indexes[i].unique) return rewrite();
      }
    }
    std::optional<std::size_t> changed;
    if (only_written_differ) {
      for (const std::uint64_t p : prepared.written) {
        if (p >= now.size() || (changed && *changed == p) || same_datum(stored[p], now[p])) continue;
        if (changed) return rewrite();
        changed = p;
      }
    } else {
      for (std::size_t p = 0; p < now.size(); ++p) {
        if (same_datum(stored[p], now[p])) continue;
        if (changed) return rewrite();
        changed = p;
      }
    }
    if (!changed) return tree::RunChange{tree::RunChange::Kind::Unchanged, 0, {}};
    if (*changed < layout.key_columns) return rewrite();
    if (changes.any_trees()) changes.hold(pending, place);
    if (over_values) return tree::RunChange{tree::RunChange::Kind::Set, *changed, OwnedDatum::from_datum(now[*changed])};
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
