// Triggers a write fires, bound into the statement: which triggers an event
// fires, one trigger's WHEN and body, the bounds on their recursion, the
// foreign-key enforcement triggers, the DELETE triggers of REPLACE, and the
// check of a trigger being created.
#include <algorithm>

#include "sql/bind/binding.h"

namespace qv::sql {
namespace {

using Event = catalog_view::TriggerEvent;

// What a trigger expansion changes in the binder, put back when it ends.
struct TriggerSetting {
  // The tables in reach outside the trigger. They are emptied on entry so that a trigger body
  // cannot name a source of the statement that fired it.
  std::vector<std::vector<SourceId>> scopes;
  // The table whose row OLD and NEW refer to. It is saved because a trigger body's own write can
  // enter another trigger before this one ends.
  std::optional<TableHandle> trigger_table;
  bool old_available = false;
  bool new_available = false;
  std::optional<SourceId> pending_view_target;
  bool in_schema = false;
  // The tree that expression ids are looked up in. A trigger carries its own tree, so ids from the
  // outer statement mean nothing while it is in place, and the other way round.
  const Ast* ast = nullptr;
  // The outer statement's common table expressions and upsert row belong to
  // its own tree and statement; a trigger body sees neither.
  std::vector<std::vector<PendingCte>> with_stack;
  std::optional<TableInfo> excluded_table;
};

// Swaps the binder over to the trigger's surroundings and hands back what was there before. Each
// call needs a matching leave_trigger with the returned value, on the failure path too, or the
// outer statement would go on binding against the trigger's tree and scopes.
TriggerSetting enter_trigger(Binding& binder, const TriggerInfo& trigger, const TableInfo& table, const Event& event) {
  TriggerSetting saved;
  saved.scopes = std::exchange(binder.lists.scopes, {});
  saved.trigger_table = std::exchange(binder.trigger_table, std::make_shared<const TableInfo>(table));
  // An INSERT has no old row and a DELETE no new one, so an INSERT gives old false and new true, a
  // DELETE the reverse, and an UPDATE gives both true.
  saved.old_available = std::exchange(binder.old_available, event.kind() != Event::Kind::Insert);
  saved.new_available = std::exchange(binder.new_available, event.kind() != Event::Kind::Delete);
  saved.pending_view_target = std::exchange(binder.pending_view_target, std::nullopt);
  saved.in_schema = std::exchange(binder.in_schema, true);
  saved.ast = binder.swap_ast(&trigger.ast);
  saved.with_stack = std::exchange(binder.lists.with_stack, {});
  saved.excluded_table = std::exchange(binder.excluded_table, std::nullopt);
  return saved;
}

// Puts back everything enter_trigger replaced. The setting is taken by value so its lists can be
// moved out, which means it can be used once.
void leave_trigger(Binding& binder, TriggerSetting saved) {
  binder.excluded_table = std::move(saved.excluded_table);
  binder.lists.with_stack = std::move(saved.with_stack);
  binder.swap_ast(saved.ast);
  binder.in_schema = saved.in_schema;
  binder.pending_view_target = saved.pending_view_target;
  binder.new_available = saved.new_available;
  binder.old_available = saved.old_available;
  binder.trigger_table = std::move(saved.trigger_table);
  binder.lists.scopes = std::move(saved.scopes);
}

ParseError returning_in_body() {
  return ParseError::message("RETURNING is not allowed on a trigger body statement", Span{});
}

// Differs from the depth limit: the budget counts expansions in total, so a wide but shallow set
// of triggers can spend it too.
ParseError expansion_budget_spent() {
  return ParseError::message("too many trigger expansions: the statement's expansion budget is spent", Span{});
}

// Column numbers a bound expression reads, without duplicates; the rowid
// counts as the table's rowid-alias column.
void collect_columns(const BoundExpr& expr, const TableInfo& table, std::vector<ColumnNumber>& out) {
  // One node yields at most one column, and the children are then walked in turn. The source of a
  // column is not looked at, so the caller must pass an expression bound over this table alone.
  std::optional<ColumnNumber> column;
  if (const auto* ref = expr.as<BoundExpr::Column>()) column = ref->column;
  if (const auto* ref = expr.as<BoundExpr::Generated>()) column = ref->column;
  if (expr.as<BoundExpr::Rowid>() != nullptr) column = table.rowid_alias;
  if (column && std::find(out.begin(), out.end(), *column) == out.end()) out.push_back(*column);
  for (const BoundExpr* child : expr.children()) collect_columns(*child, table, out);
}

// True when a constraint declared on the table resolves conflicts by REPLACE, whatever the
// statement itself says. An index, a NOT NULL or a primary key can each bring this about, and one
// with no declared action does not match.
bool has_replace(const TableInfo& table) {
  const auto replace = std::optional<ConflictAction>(ConflictAction::Replace);
  return std::any_of(table.indexes.begin(), table.indexes.end(),
                     [&](const IndexInfo& index) { return index.conflict == replace; }) ||
         std::any_of(table.columns.begin(), table.columns.end(), [&](const ColumnInfo& column) {
           return column.not_null_conflict == replace || column.primary_key_conflict == replace;
         });
}

}  // namespace

// Binds each trigger that the event fires, with its whole body. Binding a body binds its writes,
// and those call back into this method for their own tables, so the recursion is held in check by
// the active list, the depth limit and the budget together.
ParseResult<std::vector<BoundTrigger>> Binding::bind_triggers(const TableInfo& table, const Event& event,
                                                              const std::vector<std::string>& changed) {
  std::vector<BoundTrigger> out;
  if (triggers_off) return out;
  const std::string database(catalog_->database_name(table.database));
  // The triggers come from the catalog's entry for the table, not from the one passed in. A table
  // the catalog does not find there fires nothing and is no error.
  const TableInfo* current = catalog_->find_table(database, table.folded);
  if (current == nullptr) return out;
  // The list is walked from its end, so the result holds the triggers in the reverse of their
  // order in the catalog.
  for (auto trigger = current->triggers.rbegin(); trigger != current->triggers.rend(); ++trigger) {
    if (!trigger->fires_for(event, changed)) continue;
    auto& active = lists.active_triggers;
    if (std::find(active.begin(), active.end(), trigger->folded) != active.end()) {
      // Under recursive_triggers the firing inside its own program runs the
      // program bound at the enclosing level again; otherwise it is skipped.
      if (!recursive_triggers) continue;
      // This entry carries no WHEN and no steps, just enough to name the program already being
      // bound. Binding the body again here would meet the same trigger again without end.
      BoundTrigger again;
      again.name = trigger->name;
      again.table = table.folded;
      again.time = trigger->time;
      again.reentry = true;
      out.push_back(std::move(again));
      continue;
    }
    // Tested before the name is added, so a limit of 3 lets three triggers nest and refuses the
    // fourth.
    if (active.size() >= trigger_depth_limit) {
      return parse_fail(ParseError::message(
          "too many levels of trigger recursion: the limit is " + std::to_string(trigger_depth_limit), Span{}));
    }
    // The budget is not given back when an expansion ends, unlike the place in the active list. A
    // trigger whose body holds two writes that each fire a second trigger costs 1 + 2 = 3.
    if (trigger_budget == 0) return parse_fail(expansion_budget_spent());
    --trigger_budget;
    // The name has to be in the list before the body is bound, since that is when a nested firing
    // looks for it.
    active.push_back(trigger->folded);
    TriggerSetting saved = enter_trigger(*this, *trigger, table, event);
    auto bound = bind_trigger(*trigger, table);
    // The restore and the pop come before the result is examined, so a failed body leaves the
    // binder as it was found.
    leave_trigger(*this, std::move(saved));
    lists.active_triggers.pop_back();
    if (!bound) return parse_fail(bind::qualify_missing_table(std::move(bound).error(), database));
    out.push_back(std::move(*bound));
  }
  return out;
}

// Binds WHEN and then the body's statements in order. It reads the binder's current tree and its
// OLD and NEW settings, so the caller must have put the trigger's in place first.
ParseResult<BoundTrigger> Binding::bind_trigger(const TriggerInfo& trigger, const TableInfo& table) {
  // Triggers that fire triggers nest by the schema's own depth; a body without
  // expressions would pass no other check.
  QV_TRY_VOID(bind::check_stack(Span{}));
  BoundTrigger out;
  out.name = trigger.name;
  out.table = table.folded;
  out.time = trigger.time;
  if (trigger.when) {
    QV_TRY(auto when, bind_expr(*trigger.when));
    out.when = box(std::move(when));
  }
  for (const ParsedStatement& statement : trigger.body) {
    // Each step starts with no scopes, so a source of one statement is not visible in the next.
    // The restore sits in a destructor because the cases below can return early on an error.
    auto saved_scopes = std::exchange(lists.scopes, {});
    struct Restore {
      Binding& binder;
      std::vector<std::vector<SourceId>>& scopes;
      ~Restore() { binder.lists.scopes = std::move(scopes); }
    } restore{*this, saved_scopes};
    switch (statement.kind()) {
      case ParsedStatement::Kind::Select: {
        QV_TRY(auto select, bind_select(statement.as<ParsedStatement::Select>()->select));
        out.steps.push_back(BoundTriggerStep{Box<BoundSelect>(std::move(select))});
        break;
      }
      case ParsedStatement::Kind::Insert: {
        // RETURNING is refused before the statement is bound, so this error comes ahead of any
        // other the statement might hold.
        if (!statement.insert()->returning.empty()) return parse_fail(returning_in_body());
        QV_TRY(auto insert, bind_insert(*statement.insert()));
        out.steps.push_back(BoundTriggerStep{Box<BoundInsert>(std::move(insert))});
        break;
      }
      case ParsedStatement::Kind::Update: {
        if (!statement.update()->returning.empty()) return parse_fail(returning_in_body());
        QV_TRY(auto update, bind_update(*statement.update()));
        out.steps.push_back(BoundTriggerStep{Box<BoundUpdate>(std::move(update))});
        break;
      }
      case ParsedStatement::Kind::Delete: {
        if (!statement.del()->returning.empty()) return parse_fail(returning_in_body());
        QV_TRY(auto del, bind_delete(*statement.del()));
        out.steps.push_back(BoundTriggerStep{Box<BoundDelete>(std::move(del))});
        break;
      }
      default: return parse_fail(ParseError::unsupported("that statement in a trigger body", Span{}));
    }
  }
  return out;
}

// Works like bind_triggers but over the table's foreign-key entries, with an active list, a depth
// and a budget of its own. A check entry tests a key, while the other entries carry out an action.
// With enforcement off, or for anything but an ordinary table, the result is empty.
ParseResult<std::vector<BoundTrigger>> Binding::bind_foreign_key_triggers(const TableInfo& table, const Event& event,
                                                                          const std::vector<std::string>& changed) {
  std::vector<BoundTrigger> out;
  if (!foreign_keys || table.kind != TableKind::Table) return out;
  const std::string database(catalog_->database_name(table.database));
  const TableInfo* current = catalog_->find_table(database, table.folded);
  if (current == nullptr) return out;
  for (const ForeignKeyTrigger& entry : current->foreign_key_triggers) {
    // A check that is deferred, by its own declaration or by the setting for all keys, gets no
    // trigger here. Action entries go on, since deferring does not cancel their writes.
    if (entry.is_check && (entry.deferred || defer_foreign_keys)) continue;
    // An entry without a trigger carries an error text instead, raised just for events that would
    // need it. An UPDATE always fails, an INSERT fails on a check entry, and a DELETE fails on an
    // action entry; the other pairs pass.
    if (!entry.trigger) {
      const bool fails = event.kind() == Event::Kind::Update ||
                         (event.kind() == Event::Kind::Insert && entry.is_check) ||
                         (event.kind() == Event::Kind::Delete && !entry.is_check);
      if (fails) return parse_fail(ParseError::message(entry.fault, Span{}));
      continue;
    }
    const TriggerInfo& trigger = *entry.trigger;
    if (!trigger.fires_for(event, changed)) continue;
    auto& active = lists.active_foreign_key_triggers;
    // A foreign-key trigger met inside itself is skipped whatever recursive_triggers says, and no
    // reentry entry is made for it.
    if (std::find(active.begin(), active.end(), trigger.folded) != active.end()) continue;
    if (foreign_key_depth >= kMaxForeignKeyDepth || foreign_key_budget == 0) {
      return parse_fail(ParseError::message("too many levels of foreign key recursion", Span{}));
    }
    ++foreign_key_depth;
    // Depth is given back after the body is bound, but the budget is not, so many keys side by
    // side can also reach the limit.
    --foreign_key_budget;
    active.push_back(trigger.folded);
    TriggerSetting saved = enter_trigger(*this, trigger, table, event);
    auto bound = bind_trigger(trigger, table);
    leave_trigger(*this, std::move(saved));
    if (foreign_key_depth > 0) --foreign_key_depth;
    lists.active_foreign_key_triggers.pop_back();
    if (!bound) return parse_fail(std::move(bound).error());

    // A RAISE standing as a whole result column of a SELECT step reports a
    // foreign-key failure, except in the BEFORE actions of an action entry.
    const bool mark = entry.is_check || trigger.time != TriggerTime::Before || bound->steps.empty();
    if (mark) {
      for (BoundTriggerStep& step : bound->steps) {
        // Just the top level of a result column is looked at. A RAISE nested in a larger
        // expression keeps its plain meaning.
        BoundSelect* select = step.select();
        if (select == nullptr) continue;
        for (BoundResultColumn& column : select->columns) {
          if (auto* raise = column.expr.as<BoundExpr::Raise>()) raise->foreign_key = true;
        }
      }
    }
    const bool only_selects = std::all_of(bound->steps.begin(), bound->steps.end(), [](const BoundTriggerStep& s) {
      return s.kind() == BoundTriggerStep::Kind::Select;
    });
    // Under deferral an action with nothing but SELECT steps writes nothing and is dropped, as is
    // one with no steps, for which all_of is true. The test needs the bound steps, so errors in
    // the body are reported even for a trigger that is then dropped.
    if (!entry.is_check && defer_foreign_keys && only_selects) continue;
    bound->foreign_key = true;
    bound->self_referencing = entry.self_referencing;
    out.push_back(std::move(*bound));
  }
  return out;
}

// REPLACE can delete rows that stand in its way, so the table's DELETE triggers are bound as well.
// When neither the statement nor a constraint asks for REPLACE, the early return saves that work
// and its share of the budget.
ParseResult<std::vector<BoundTrigger>> Binding::bind_replace_delete_triggers(const TableInfo& table,
                                                                             ConflictResolution own) {
  if (own != ConflictResolution(ConflictAction::Replace) && !has_replace(table)) return std::vector<BoundTrigger>();
  QV_TRY(auto out, bind_triggers(table, Event::del(), {}));
  QV_TRY(auto keys, bind_foreign_key_triggers(table, Event::del(), {}));
  for (BoundTrigger& trigger : keys) out.push_back(std::move(trigger));
  return out;
}

ParseResult<std::vector<BoundTrigger>> Binding::bind_update_triggers(const TableInfo& table,
                                                                     const std::vector<BoundAssignment>& assignments) {
  std::vector<std::string> names;
  for (const BoundAssignment& assignment : assignments) {
    // A rowid assignment has no column name to match against a trigger's column list, so it adds
    // none.
    if (assignment.rowid || assignment.column >= table.columns.size()) continue;
    names.push_back(table.columns[assignment.column].folded);
  }
  QV_TRY(auto out, bind_triggers(table, Event::update(), names));
  // Ordinary triggers match the columns as assigned, foreign keys the wider set. If b is generated
  // from a, then SET a = 1 gives {a} to the first call and {a, b} to the second.
  QV_TRY(auto changed, changed_with_generated(table, names));
  QV_TRY(auto keys, bind_foreign_key_triggers(table, Event::update(), changed));
  for (BoundTrigger& trigger : keys) out.push_back(std::move(trigger));
  return out;
}

// Adds to the changed columns each generated column that depends on them, directly or through
// other generated columns. The given names stay first in the result.
ParseResult<std::vector<std::string>> Binding::changed_with_generated(const TableInfo& table,
                                                                      const std::vector<std::string>& changed) {
  std::vector<std::string> out = changed;
  // Each generated column with the columns its expression reads, bound over
  // the table alone so that no other source of the statement can capture a name.
  std::vector<std::pair<ColumnNumber, std::vector<ColumnNumber>>> reads;
  // The table is pushed as a source for a short while and popped below, so binding the generation
  // expressions must leave no further source on the list.
  const SourceId temporary = push_table_source(table);
  auto saved_scopes = std::exchange(lists.scopes, {{temporary}});
  // An error is kept here instead of returned at once, so that the scopes and the source list are
  // put back first.
  std::optional<ParseError> failure;
  for (std::size_t c = 0; c < table.columns.size() && !failure; ++c) {
    if (!table.columns[c].generated) continue;
    auto bound = bind_generation(table.columns, static_cast<ColumnNumber>(c));
    if (!bound) {
      failure = std::move(bound).error();
      break;
    }
    std::vector<ColumnNumber> columns;
    if (*bound) collect_columns(**bound, table, columns);
    reads.emplace_back(static_cast<ColumnNumber>(c), std::move(columns));
  }
  lists.scopes = std::move(saved_scopes);
  lists.sources.pop_back();
  if (failure) return parse_fail(std::move(*failure));

  auto in_set = [&](const std::string& folded) { return std::find(out.begin(), out.end(), folded) != out.end(); };
  // Repeats until a pass adds nothing, because a column may read a generated one that stands after
  // it. Take a, then c reading b, then b reading a, with a changed: the first pass adds b, the
  // second adds c, the third adds nothing and ends the loop.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [column, used] : reads) {
      const std::string& name = table.columns[column].folded;
      if (in_set(name)) continue;
      const bool depends = std::any_of(used.begin(), used.end(), [&](ColumnNumber u) {
        return u < table.columns.size() && in_set(table.columns[u].folded);
      });
      if (depends) {
        out.push_back(name);
        added = true;
      }
    }
  }
  return out;
}

// Binds the trigger for its errors and throws the result away. The binder must already hold the
// trigger's tree, as it is not swapped here, and the settings made below stay in place on return.
ParseResult<void> Binding::check_trigger(const TriggerInfo& trigger, const TableInfo& table) {
  // Keeps bind_triggers from expanding the triggers that the body's writes would fire, so the
  // check covers this trigger's own text.
  triggers_off = true;
  trigger_table = std::make_shared<const TableInfo>(table);
  old_available = trigger.event.kind() != Event::Kind::Insert;
  new_available = trigger.event.kind() != Event::Kind::Delete;
  QV_TRY(auto bound, bind_trigger(trigger, table));
  (void)bound;
  return {};
}

}  // namespace qv::sql
