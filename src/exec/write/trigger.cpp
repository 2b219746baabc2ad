/*
 * Fires the triggers of one row event and runs their steps. fire, fire_replaced and
 * fire_before_insert differ in the filter and the row they hand to fire_each, which checks the
 * recursion limits, picks the program, evaluates WHEN and runs the steps in order. A step works on
 * a copy of its bound statement in which OLD and NEW references have become literals, and writes
 * one level deeper. A result of true means a step raised kRaiseIgnore; other errors fail the call,
 * apart from foreign key failures the target agrees to defer. Thread-local state tracks the
 * running programs and the stack they use.
 */
#include "exec/write/trigger.h"

#include <algorithm>

#include "base/stack_room.h"
#include "exec/write/compiled_insert.h"
#include "exec/write/keys.h"
#include "exec/write/selected_insert.h"
#include "exec/write/source_rows.h"
#include "exec/expr/lower.h"
#include "sql/rewrite/rewrite.h"

namespace qv::exec::trigger {
namespace {

// Text and blobs are copied with their length, so zero bytes survive and the literal does not
// depend on the row it came from.
sql::BoundExpr literal_of(const OwnedDatum& value) {
  const Datum d = value.view();
  switch (d.kind()) {
    case DatumKind::Null: return sql::BoundExpr{sql::BoundExpr::Null{}};
    case DatumKind::Integer: return sql::BoundExpr{sql::BoundExpr::Integer{d.as_integer()}};
    case DatumKind::Real: return sql::BoundExpr{sql::BoundExpr::Real{d.as_real()}};
    case DatumKind::Text:
      return sql::BoundExpr{
          sql::BoundExpr::Text{std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size())}};
    case DatumKind::Blob:
      return sql::BoundExpr{
          sql::BoundExpr::Blob{std::string(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size())}};
  }
  return sql::BoundExpr{sql::BoundExpr::Null{}};
}

// Null also when the event has no such row, as with OLD in an INSERT; the caller must check.
const Row* row_of(sql::SourceId source, const TriggerContext& c) {
  return source == sql::kOldSource ? c.old_row : source == sql::kNewSource ? c.new_row : nullptr;
}

// The value of the WHEN clause, computed over no row.
Result<bool> when_holds(const sql::BoundExpr& when, dml::WriteTarget& target, const TriggerContext& context) {
  // The clause belongs to the trigger and serves every firing, so the row's values go into a copy;
  // written into the original they would stick for later rows.
  sql::BoundExpr copy = when;
  sql::rewrite::rewrite_expr(copy, [&](sql::BoundExpr& e) { substitute_row_value(e, context); });
  physical::params::Params params = context.params->without_subqueries();
  physical::LowerContext lower;
  lower.params = &params;
  lower.catalog = &target.catalog();
  QV_TRY(expr::tree::ExprTree tree, physical::lower_expr(copy, lower));
  QV_TRY(expr::tree::EvalPtr eval, expr::tree::compile(tree, {}));
  Batch batch;
  // One row without columns is enough to evaluate an expression once, since the OLD and NEW
  // references are literals by now.
  batch.rows = 1;
  QV_TRY(expr::tree::Computed value, eval->value(batch, 0));
  return dml::holds_true(value.get());
}

// `last_rowid` is what last_insert_rowid() answers in the step: the trigger's
// own, which an INSERT step moves to the last row it wrote.
Result<void> run_step(const sql::BoundTriggerStep& step, const sql::BoundTrigger& trigger, dml::WriteTarget& target,
                      const TriggerContext& context, std::int64_t& last_rowid) {
  auto substitute = [&](sql::BoundExpr& e) { substitute_row_value(e, context); };
  // Built anew for each step so that it carries what earlier steps did: after a step that inserted
  // rowid 8, the next step's last_insert_rowid() answers 8.
  physical::params::Params params = context.params->with_last_insert_rowid(last_rowid).without_subqueries();
  const std::uint32_t depth = context.depth + 1;
  (void)trigger;
  // A virtual table's write is the engine's, after the statement's own rows.
  const TableInfo* written = step.kind() == sql::BoundTriggerStep::Kind::Insert   ? step.insert()->table.get()
                             : step.kind() == sql::BoundTriggerStep::Kind::Update ? step.update()->table.get()
                             : step.kind() == sql::BoundTriggerStep::Kind::Delete ? step.del()->table.get()
                                                                                  : nullptr;
  // The request is handed over to run later, so it takes its own copy of the parameters and a
  // statement with the row's values already in it.
  if (written && written->kind == sql::TableKind::Virtual) {
    dml::ModuleWrite request{sql::BoundStatement::empty(), params.clone(), std::nullopt};
    if (const sql::BoundInsert* i = step.insert()) {
      sql::BoundInsert insert = *i;
      sql::rewrite::rewrite_insert(insert, substitute);
      // The SELECT runs now rather than with the deferred write, so the request holds the rows as
      // they stand at this step.
      if (const auto* select = std::get_if<sql::BoundInsertSource::Select>(&insert.source.value)) {
        QV_TRY(std::vector<Row> selected, dml::keys::run_select(*select->select, target, params));
        request.rows = std::move(selected);
      }
      request.statement = sql::BoundStatement::of_insert(std::move(insert));
    } else if (const sql::BoundUpdate* u = step.update()) {
      sql::BoundUpdate update = *u;
      sql::rewrite::rewrite_update(update, substitute);
      request.statement = sql::BoundStatement::of_update(std::move(update));
    } else {
      sql::BoundDelete del = *step.del();
      sql::rewrite::rewrite_delete(del, substitute);
      request.statement = sql::BoundStatement::of_delete(std::move(del));
    }
    return target.defer_module_write(std::move(request));
  }
  switch (step.kind()) {
    case sql::BoundTriggerStep::Kind::Insert: {
      sql::BoundInsert insert = *step.insert();
      // The action carried by the context overrides the step's own conflict clause. It has to be
      // set before action_of reads the clause further down; kNoAction leaves the step's clause in
      // force.
      if (context.action != dml::kNoAction) insert.conflict = static_cast<sql::ConflictAction>(context.action);
      sql::rewrite::rewrite_insert(insert, substitute);
      // Stays without a value when the source is not a SELECT, which keeps that case apart from a
      // SELECT that found no rows.
      std::optional<std::vector<Row>> rows;
      const auto* select = std::get_if<sql::BoundInsertSource::Select>(&insert.source.value);
      if (select && dml::insert::selected::inserts_held_rows(insert)) {
        // The selected rows held (spilling past a bound) and inserted one at a time.
        QV_TRY(dml::HeldRows selected, dml::insert::selected::hold_selected(*select->select, target.catalog(), params));
        // The SELECT has run to its end before the first insert, so a step that selects from the
        // table it writes does not meet its own new rows.
        dml::insert::HeldSourceRows source(selected);
        QV_TRY(dml::WriteOutcome done, dml::insert::insert_at_from(insert, target, params, source, depth,
                                                                   dml::action_of(insert.conflict)));
        // An insert that reports no rowid leaves the earlier answer standing.
        if (done.last_rowid) last_rowid = *done.last_rowid;
        return {};
      }
      if (select) {
        QV_TRY(std::vector<Row> selected, dml::keys::run_select(*select->select, target, params));
        rows = std::move(selected);
      }
      QV_TRY(dml::WriteOutcome done, dml::insert::insert_at(insert, target, params, std::move(rows), depth,
                                                            dml::action_of(insert.conflict)));
      if (done.last_rowid) last_rowid = *done.last_rowid;
      return {};
    }
    case sql::BoundTriggerStep::Kind::Update: {
      sql::BoundUpdate update = *step.update();
      if (context.action != dml::kNoAction) update.conflict = static_cast<sql::ConflictAction>(context.action);
      sql::rewrite::rewrite_update(update, substitute);
      // A view has no tree to take keys from, so the rows come from the statement's own SELECT,
      // already substituted along with the rest.
      if (update.table->kind == sql::TableKind::View) {
        QV_TRY(std::vector<Row> rows, dml::keys::run_select(*update.select, target, params));
        QV_TRY(dml::WriteOutcome done,
               dml::update::update_at(update, target, params, rows, depth, dml::action_of(update.conflict)));
        (void)done;
        return {};
      }
      std::shared_ptr<const TreeLayout> layout = target.layout(update.table->root);
      if (!layout)
        return fail(
            DbError::with_text(code::kMisuse, "a trigger body writes " + update.table->name + ", which has no tree"));
      // The keys are collected in full before any row is written, so the update cannot change
      // which rows its own scan finds.
      QV_TRY(sql::BoundSelect query, dml::keys::keys_query(update.table, update.target, update.filter, update.limit,
                                                           update.offset, *layout));
      // Must be set before the query runs: together with LIMIT and OFFSET the order decides which
      // rows are chosen, not just their sequence.
      query.order_by = update.order_by;
      dml::keys::hint_target(query, update.index_hint, update.index_exprs);
      QV_TRY(std::vector<Row> keys, dml::keys::run_select(query, target, params));
      QV_TRY(dml::WriteOutcome done,
             dml::update::update_at(update, target, params, keys, depth, dml::action_of(update.conflict)));
      (void)done;
      return {};
    }
    case sql::BoundTriggerStep::Kind::Delete: {
      sql::BoundDelete del = *step.del();
      sql::rewrite::rewrite_delete(del, substitute);
      if (del.table->kind == sql::TableKind::View) {
        QV_TRY(std::vector<Row> rows, dml::keys::run_select(*del.select, target, params));
        // The context's action is not passed on here or below, as a DELETE has no conflict clause
        // to override.
        QV_TRY(dml::WriteOutcome done, dml::deletion::delete_at(del, target, params, rows, depth, dml::kNoAction));
        (void)done;
        return {};
      }
      std::shared_ptr<const TreeLayout> layout = target.layout(del.table->root);
      if (!layout)
        return fail(
            DbError::with_text(code::kMisuse, "a trigger body writes " + del.table->name + ", which has no tree"));
      QV_TRY(sql::BoundSelect query,
             dml::keys::keys_query(del.table, del.target, del.filter, del.limit, del.offset, *layout));
      query.order_by = del.order_by;
      dml::keys::hint_target(query, del.index_hint, del.index_exprs);
      // As for UPDATE, the doomed rows are settled before the first one is deleted.
      QV_TRY(std::vector<Row> keys, dml::keys::run_select(query, target, params));
      QV_TRY(dml::WriteOutcome done, dml::deletion::delete_at(del, target, params, keys, depth, dml::kNoAction));
      (void)done;
      return {};
    }
    case sql::BoundTriggerStep::Kind::Select: {
      sql::BoundSelect select = *step.select();
      sql::rewrite::rewrite_select(select, substitute);
      // The rows are dropped, but the query still has to run: an expression in it may raise an
      // error, and that is how the error reaches fire_each.
      QV_TRY(std::vector<Row> rows, dml::keys::run_select(select, target, params));
      (void)rows;
      return {};
    }
  }
  return {};
}

// The triggers whose programs run on this thread, innermost last: a trigger
// firing again inside its own program runs the program of its nearest firing.
thread_local std::vector<const sql::BoundTrigger*> g_firing;

// Ties the entry in g_firing to a scope, so it is popped on every way out, early returns included.
// Copying is barred because a copy would pop a second time.
struct Firing {
  explicit Firing(const sql::BoundTrigger& trigger) { g_firing.push_back(&trigger); }
  ~Firing() { g_firing.pop_back(); }
  Firing(const Firing&) = delete;
  Firing& operator=(const Firing&) = delete;
};

// The program a trigger runs: its own, or for a re-entry its nearest firing's.
const sql::BoundTrigger* program_of(const sql::BoundTrigger& trigger) {
  // A re-entry searches from the innermost firing outwards for the same name, table and time. Null
  // means no such program is running, which fire_each reports as misuse.
  if (!trigger.reentry) return &trigger;
  for (auto it = g_firing.rbegin(); it != g_firing.rend(); ++it)
    if (!(*it)->reentry && (*it)->name == trigger.name && (*it)->table == trigger.table && (*it)->time == trigger.time)
      return *it;
  return nullptr;
}

}  // namespace

// Unless kForced holds, triggers on replaced rows fire only when they enforce a foreign key or
// recursive triggers are switched on.
Filter replaced_filter(bool recursive_triggers) {
  return [recursive_triggers](const sql::BoundTrigger& t) { return kForced || t.foreign_key || recursive_triggers; };
}

// Leaves an expression alone unless it is a column or rowid of OLD or NEW. One that is, but whose
// row or slot cannot be found, becomes the literal of a default-constructed value.
void substitute_row_value(sql::BoundExpr& expr, const TriggerContext& context) {
  const TreeLayout& layout = *context.layout;
  std::optional<std::uint64_t> slot;
  sql::SourceId source = 0;
  if (const auto* c = std::get_if<sql::BoundExpr::Column>(&expr.node)) {
    source = c->source;
    if (source != sql::kOldSource && source != sql::kNewSource) return;
    // Column numbers follow the declaration while rows follow the layout, so the map is needed:
    // column 2 mapped to slot 0 reads slot 0 of the row.
    if (c->column < layout.column_map.size()) slot = layout.column_map[c->column];
  } else if (const auto* r = std::get_if<sql::BoundExpr::Rowid>(&expr.node)) {
    source = r->source;
    if (source != sql::kOldSource && source != sql::kNewSource) return;
    // The rowid sits in slot 0 of a row, but only for tables that have one.
    if (dml::target::has_rowid(*context.table)) slot = 0;
  } else {
    return;
  }
  const Row* row = row_of(source, context);
  OwnedDatum value;
  if (row && slot && *slot < row->size()) value = (*row)[*slot];
  // This destroys the node that c or r points into, which is why source, slot and value were
  // copied out first.
  expr = literal_of(value);
}

namespace {

// The stack left when the outermost statement of this thread fired its
// triggers: the levels below it are measured against it.
thread_local std::size_t room_at_the_top = 0;

// Whether the thread's stack still holds the next level of triggers: the
// stack a level has taken so far on average, three times over, beside the
// reserve every recursive walk keeps. A thread whose stack bounds are unknown
// is held to the level limit only.
bool stack_holds_another_level(std::uint32_t depth) {
  const std::size_t room = stack::room();
  if (room == SIZE_MAX) return true;
  // The outermost level has nothing to average yet, so it only records the starting point and asks
  // whether the stack is exhausted.
  if (depth == 0) {
    room_at_the_top = room;
    return !stack::exhausted();
  }
  // Guards the unsigned subtraction. With 900 KiB at the top and 600 KiB left at depth 3, 300 KiB
  // are used, 100 KiB a level, so more than the reserve plus 300 KiB must remain.
  const std::size_t used = room_at_the_top > room ? room_at_the_top - room : 0;
  const std::size_t per_level = used / depth;
  return room > stack::kMaxReserve + 3 * per_level && !stack::exhausted();
}

}  // namespace

// Triggers run in list order, and the two recursion checks come before each one that passes the
// timing and the filter, so a list with nothing to fire never fails on depth.
Result<bool> fire_each(const std::vector<sql::BoundTrigger>& triggers, sql::TriggerTime timing, const Filter& filter,
                       dml::WriteTarget& target, const TriggerContext& context) {
  for (const sql::BoundTrigger& fired : triggers) {
    if (fired.time != timing || !filter(fired)) continue;
    if (context.depth + 1 > kDepthLimit)
      return fail(DbError::with_text(code::kError, "too many levels of trigger recursion: the limit is " +
                                                       std::to_string(kDepthLimit)));
    if (!stack_holds_another_level(context.depth))
      return fail(DbError::with_text(code::kError, "too many levels of trigger recursion: the stack of this thread "
                                                   "holds " + std::to_string(context.depth) + " levels"));
    const sql::BoundTrigger* program = program_of(fired);
    if (!program)
      return fail(DbError::detailed(code::kMisuse, "trigger " + fired.name + " fires again outside its own program"));
    const sql::BoundTrigger& trigger = *program;
    // Records the program actually run, not the trigger that fired, so that a deeper re-entry
    // finds one with steps of its own. It lasts until this loop turn ends.
    const Firing firing(trigger);
    // Starts over for each trigger, so rowids inserted by one trigger's steps are not seen by the
    // next trigger in the list.
    std::int64_t last_rowid = context.last_insert_rowid.value_or(context.params->context.last_insert_rowid);
    if (trigger.when) {
      TriggerContext starting = context;
      physical::params::Params seen = context.params->with_last_insert_rowid(last_rowid);
      // The context holds a pointer, so seen has to stay alive until when_holds returns.
      starting.params = &seen;
      QV_TRY(bool holds, when_holds(*trigger.when, target, starting));
      if (!holds) continue;
    }
    for (const sql::BoundTriggerStep& step : trigger.steps) {
      Result<void> done = run_step(step, trigger, target, context, last_rowid);
      if (done) continue;
      DbError error = std::move(done.error());
      // Tested first, before the message could be reworded below. Returning here also leaves out
      // the triggers still to come in the list.
      if (error.message() == kRaiseIgnore) return true;
      if (trigger.foreign_key && error.extended_code == code::kConstraintForeignkey) {
        // When the target takes the check over, the rest of this trigger's steps are left out and
        // the next trigger goes on; otherwise the failure stands.
        if (target.defer_key_check(trigger.name, context.depth == 0)) break;
        return fail(std::move(error));
      }
      // Only the message gains the trigger's name; the error code stays as it was. In nested
      // triggers each level adds its own name in front.
      if (error.code() == PrimaryCode::Misuse) {
        std::string message = "in the body of trigger " + trigger.name + ": " + std::string(error.message());
        error.context_mut().message = std::move(message);
      }
      return fail(std::move(error));
    }
  }
  return false;
}

Result<bool> fire(const std::vector<sql::BoundTrigger>& triggers, sql::TriggerTime timing, dml::WriteTarget& target,
                  const TriggerContext& context) {
  return fire_each(triggers, timing, [](const sql::BoundTrigger&) { return true; }, target, context);
}

Result<bool> fire_replaced(const std::vector<sql::BoundTrigger>& triggers, sql::TriggerTime timing,
                           dml::WriteTarget& target, const TriggerContext& context) {
  // The setting is read once for the whole list, when the filter is built.
  return fire_each(triggers, timing, replaced_filter(target.recursive_triggers()), target, context);
}

Result<bool> fire_before_insert(const std::vector<sql::BoundTrigger>& triggers, dml::WriteTarget& target,
                                const TriggerContext& context, bool automatic_rowid) {
  if (!context.new_row || !dml::target::has_rowid(*context.table) || !automatic_rowid)
    return fire_each(triggers, sql::TriggerTime::Before, [](const sql::BoundTrigger&) { return true; }, target,
                     context);
  Row shown = *context.new_row;
  // Ordinary BEFORE triggers see -1 as NEW's rowid when it was chosen automatically. The change is
  // made in a copy, so the row to be inserted keeps its real rowid.
  shown[0] = OwnedDatum::integer(-1);
  TriggerContext first = context;
  first.new_row = &shown;
  // Foreign key triggers are held back from this pass and run in the second one, where they see
  // the real row.
  auto ordinary = [](const sql::BoundTrigger& t) { return !t.foreign_key && unforced_filter(t); };
  QV_TRY(bool skip, fire_each(triggers, sql::TriggerTime::Before, ordinary, target, first));
  // An ignored row ends here, before the enforcing triggers get to check it.
  if (skip) return true;
  auto enforcing = [](const sql::BoundTrigger& t) { return t.foreign_key || forced_filter(t); };
  return fire_each(triggers, sql::TriggerTime::Before, enforcing, target, context);
}

}  // namespace qv::exec::trigger
