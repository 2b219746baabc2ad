// DELETE binding.
#include "sql/bind/binding.h"
#include "sql/bind/write_scope.h"

namespace qv::sql {

// Binds the WITH clause and the target first, because the filter, RETURNING, ORDER BY and LIMIT
// can refer to them. Triggers, the select for a view and the index hint come last, as they build
// on the bound parts.
ParseResult<BoundDelete> Binding::bind_delete(const Delete& del) {
  bind::WriteScope scope(*this);
  QV_TRY(const bool pushed, bind_with_clause(del.with));
  scope.with_pushed(pushed);
  QV_TRY_VOID(bind::refuse_order_without_limit(del, "DELETE"));

  BoundDelete out;
  QV_TRY(auto target, bind_target_term(del.target, catalog_view::TriggerEvent::del()));
  out.table = target.first;
  out.target = target.second;
  const TableInfo& table = *out.table;
  QV_TRY_VOID(bind::refuse_virtual_returning(del, table, "DELETE"));
  QV_TRY(out.index_exprs, bind_index_exprs(table));
  if (del.filter) {
    QV_TRY(auto filter, bind_expr(*del.filter));
    out.filter = box(std::move(filter));
  }
  QV_TRY(out.returning, bind_returning(del.returning));
  QV_TRY_VOID(bind::bind_order_and_limit(*this, del, out));

  {
    // Trigger bodies are bound without the conflict override of an outer statement. The old value
    // is put back before the result is tested, so a failure restores it too.
    const ConflictResolution saved = std::exchange(conflict_override, std::nullopt);
    auto triggers = bind_triggers(table, catalog_view::TriggerEvent::del(), {});
    conflict_override = saved;
    if (!triggers) return parse_fail(std::move(triggers).error());
    out.triggers = std::move(*triggers);
  }
  // Foreign key triggers are appended behind the table's own triggers.
  QV_TRY(auto keys, bind_foreign_key_triggers(table, catalog_view::TriggerEvent::del(), {}));
  for (BoundTrigger& trigger : keys) out.triggers.push_back(std::move(trigger));

  QV_TRY(out.select, view_write_select(table, out.filter));
  if (out.select) dml::apply_order_and_limit(*out.select, out.order_by, out.limit, out.offset);

  // A bare `DELETE FROM t` without triggers skips the index hint check; any clause named here
  // brings it back.
  const bool plain = !del.filter && out.triggers.empty() && del.returning.empty() && del.order_by.empty() && !del.limit;
  if (!plain) {
    QV_TRY(out.index_hint, check_target_index_hint(lists.sources, out.target, out.index_exprs, out.filter.get(), {}));
  }
  if (out.target < lists.sources.size()) out.written_schema = lists.sources[out.target].written_schema;
  return out;
}

}  // namespace qv::sql
