// UPDATE binding.
#include <algorithm>

#include "sql/bind/binding.h"
#include "sql/bind/write_scope.h"

namespace qv::sql {
namespace {

// The condition of an outer join decides which rows are matched, not which are kept. Moved into
// the filter, it would drop the unmatched rows that the join has to produce.
bool is_outer_join(JoinKind join) { return join == JoinKind::Left || join == JoinKind::Right || join == JoinKind::Full; }

// Joins a condition to a filter that may be empty. Filter f with conditions c1 and c2 becomes ((f
// AND c1) AND c2), and with no filter the first condition stands alone.
OptionalExpr and_then(OptionalExpr left, BoundExpr right) {
  if (!left) return box(std::move(right));
  return box(BoundExpr{BoundExpr::And{std::move(left), box(std::move(right))}});
}

}  // namespace

// Binds in an order the steps depend on: the target first, then FROM so that SET and WHERE can
// name its sources, then the table's own expressions, and last the triggers, which need the final
// list of assigned columns.
ParseResult<BoundUpdate> Binding::bind_update(const Update& update) {
  bind::WriteScope scope(*this);
  QV_TRY(const bool pushed, bind_with_clause(update.with));
  scope.with_pushed(pushed);
  QV_TRY_VOID(bind::refuse_order_without_limit(update, "UPDATE"));

  BoundUpdate out;
  QV_TRY(auto target, bind_target_term(update.target, catalog_view::TriggerEvent::update()));
  out.table = target.first;
  out.target = target.second;
  const TableInfo& table = *out.table;
  QV_TRY_VOID(bind::refuse_virtual_returning(update, table, "UPDATE"));

  // FROM: its sources join the target's scope; the conditions that join them
  // become part of the filter (an outer join keeps its own on its source).
  std::vector<BoundExpr> join_conditions;
  if (!update.from.empty()) {
    // Marks where the FROM sources begin. If the target is source 0 and FROM adds 1 and 2, this is
    // 1, and the loop below leaves the target out.
    const std::size_t before = lists.sources.size();
    for (FromTermId term : update.from) QV_TRY_VOID(bind_from_term(term));
    QV_TRY_VOID(bind_from_clause(update.from));
    for (SourceId id : lists.scopes.empty() ? std::vector<SourceId>() : lists.scopes.back()) {
      if (id < before || id >= lists.sources.size()) continue;
      BoundSource& source = lists.sources[id];
      if (source.constraint && !is_outer_join(source.join)) {
        // The condition is moved out and cleared before the source is copied into the result, so
        // it is held in the filter alone and not in both places.
        join_conditions.push_back(std::move(*source.constraint));
        source.constraint = OptionalExpr{};
      }
      out.from.push_back(source);
    }
    for (BoundExpr& constraint : std::exchange(lists.pending_constraints, {})) {
      join_conditions.push_back(std::move(constraint));
    }
  }

  // SET: a later assignment to the same column (or the rowid) replaces an earlier one.
  for (const auto& [names, value] : update.assignments) {
    QV_TRY(auto values, bind_assigned_values(names.size(), value));
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
      const std::string folded(ast_->folded(names[i]));
      const auto position = table.column_position(folded);
      // A real column is looked up first, so a table with a column of its own named like the rowid
      // has that column assigned.
      if (!position && table.is_rowid_name(folded)) {
        std::erase_if(out.assignments, [](const BoundAssignment& a) { return a.rowid; });
        // The column number 0 is a filler here. Code that reads an assignment must test the rowid
        // flag before using the column.
        out.assignments.push_back(BoundAssignment{std::move(values[i]), 0, true});
        continue;
      }
      if (!position) {
        return parse_fail(ParseError::message("no such column: " + std::string(ast_->text(names[i])), Span{}));
      }
      if (table.columns[*position].generated) {
        return parse_fail(ParseError::message(
            "cannot UPDATE generated column " + catalog_view::quoted_name(table.columns[*position].name), Span{}));
      }
      // SET a = 1, a = 2 therefore keeps just a = 2. The rowid flag is tested too, so a rowid
      // entry with its filler 0 is not taken for column 0.
      std::erase_if(out.assignments,
                    [&](const BoundAssignment& a) { return !a.rowid && a.column == *position; });
      out.assignments.push_back(BoundAssignment{std::move(values[i]), *position, false});
    }
  }
  // Columns come in table order with the rowid last. SET rowid = 5 with columns 2 and 0 assigned
  // ends up as 0, 2, rowid.
  std::stable_sort(out.assignments.begin(), out.assignments.end(),
                   [](const BoundAssignment& a, const BoundAssignment& b) {
                     if (a.rowid != b.rowid) return !a.rowid;
                     return !a.rowid && a.column < b.column;
                   });

  if (update.filter) {
    QV_TRY(auto filter, bind_expr(*update.filter));
    out.filter = box(std::move(filter));
  }
  for (BoundExpr& condition : join_conditions) out.filter = and_then(std::move(out.filter), std::move(condition));

  // The stored expressions and RETURNING see the target alone.
  {
    // Both results are held until the scopes are put back, and errors are returned after that.
    // RETURNING is not bound when the declarations have failed.
    auto saved = std::exchange(lists.scopes, {{out.target}});
    auto declarations = bind_update_declarations(table);
    auto returning = declarations ? bind_returning(update.returning)
                                  : ParseResult<std::vector<BoundResultColumn>>(std::vector<BoundResultColumn>());
    lists.scopes = std::move(saved);
    if (!declarations) return parse_fail(std::move(declarations).error());
    if (!returning) return parse_fail(std::move(returning).error());
    out.stored_generated = std::move(declarations->stored_generated);
    out.checks = std::move(declarations->checks);
    out.not_null_defaults = std::move(declarations->not_null_defaults);
    out.index_exprs = std::move(declarations->index_exprs);
    out.virtual_generated = std::move(declarations->virtual_generated);
    out.returning = std::move(*returning);
  }
  QV_TRY_VOID(bind::bind_order_and_limit(*this, update, out));

  std::vector<std::string> assigned;
  for (const BoundAssignment& a : out.assignments) {
    if (!a.rowid && a.column < table.columns.size()) assigned.push_back(table.columns[a.column].folded);
  }
  QV_TRY_VOID(dml::check_view_update(table, assigned));

  // A conflict action set from outside wins over the statement's own. It is then the override
  // while this statement's triggers are bound, so an UPDATE OR IGNORE makes an UPDATE OR ABORT in
  // a trigger body bind as IGNORE.
  out.conflict = conflict_override ? conflict_override : update.on_conflict;
  {
    const ConflictResolution saved = std::exchange(conflict_override, out.conflict);
    auto triggers = bind_triggers(table, catalog_view::TriggerEvent::update(), assigned);
    // Put back before the error test, and before the foreign-key triggers below, which are bound
    // under the outer setting.
    conflict_override = saved;
    if (!triggers) return parse_fail(std::move(triggers).error());
    out.triggers = std::move(*triggers);
  }
  // Foreign keys may rest on generated columns, so they are matched against the widened set while
  // the triggers above saw the assigned columns alone.
  QV_TRY(auto changed, changed_with_generated(table, assigned));
  QV_TRY(auto keys, bind_foreign_key_triggers(table, catalog_view::TriggerEvent::update(), changed));
  for (BoundTrigger& trigger : keys) out.triggers.push_back(std::move(trigger));

  QV_TRY(out.select, view_write_select(table, out.filter));
  if (out.select) {
    add_view_write_values(*out.select, out.from, out.assignments);
    dml::apply_order_and_limit(*out.select, out.order_by, out.limit, out.offset);
  }
  QV_TRY(out.index_hint,
         check_target_index_hint(lists.sources, out.target, out.index_exprs, out.filter.get(), out.from));
  QV_TRY(out.replace_triggers, bind_replace_delete_triggers(table, update.on_conflict));
  if (out.target < lists.sources.size()) out.written_schema = lists.sources[out.target].written_schema;
  return out;
}

}  // namespace qv::sql
