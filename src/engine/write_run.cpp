// INSERT, UPDATE and DELETE runs: the rows a write needs (an INSERT ...
// SELECT's rows, the key rows of an UPDATE's or DELETE's key query) are read
// first through ordinary planned SELECTs, then handed to the executor's
// write entries over a write view of the running transaction.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/foreign_keys.h"
#include "engine/key_queries.h"
#include "engine/schema/bulk_insert.h"
#include "engine/statements.h"
#include "engine/vtab/followers.h"
#include "engine/vtab/writes.h"
#include "engine/write_view.h"
#include "exec/write/cached_insert.h"
#include "exec/write/keys.h"
#include "exec/write/prepared_delete.h"
#include "exec/write/prepared_update.h"
#include "exec/write/selected_insert.h"
#include "exec/write/held_rows.h"
#include "exec/write/write.h"

namespace qv::engine::statements {
namespace {

namespace dml = exec::dml;
using Params = exec::physical::params::Params;

// Rows supplied by a run over many parameter rows take the VALUES row's place.
Result<dml::WriteOutcome> insert_rows(const CompiledStatement& compiled, const sql::BoundInsert& insert,
                                      WriteView& view, Params& params, std::optional<std::vector<dml::Row>> rows) {
  const auto* s = std::get_if<sql::BoundInsertSource::Select>(&insert.source.value);
  if (!rows && s) {
    if (dml::insert::selected::inserts_held_rows(insert))
      return dml::insert::selected::insert_selected(insert, *s->select, view, params, compiled.insert_cell);
    QV_TRY(std::vector<dml::Row> selected, dml::keys::run_select(*s->select, view, params));
    rows = std::move(selected);
  }
  return dml::insert::cached::insert_cached(insert, view, params, std::move(rows), compiled.insert_cell);
}

Result<dml::WriteOutcome> update_rows(const CompiledStatement& compiled, const sql::BoundUpdate& update,
                                      WriteView& view, Params& params) {
  std::vector<dml::Row> keys;
  if (update.table->kind == sql::TableKind::View) {
    QV_TRY(keys, dml::keys::run_select(*update.select, view, params));
    return dml::update::update(update, view, params, keys);
  }
  QV_TRY(std::shared_ptr<const exec::TreeLayout> layout, dml::target::table_layout(view, *update.table));
  // UPDATE ... FROM computes its SET values in the join (one key-query
  // column per assignment), one row kept per target.
  const KeyQuerySlot::Build query = [&]() -> Result<sql::BoundSelect> {
    std::vector<sql::BoundExpr> values;
    return key_queries::of_update(update, *layout, values);
  };
  if (!update.from.empty()) {
    QV_TRY(keys, compiled.key_query.run(layout, query, view.catalog(), params));
    keys = dml::keys::one_row_per_target(std::move(keys), update.assignments.size());
    return dml::update::update_cached(update, view, params, keys, compiled.update_slot);
  }
  QV_TRY(const dml::KeyList found, compiled.key_query.run_keys(layout, query, view.catalog(), params));
  return dml::update::update_cached(update, view, params, found, compiled.update_slot);
}

Result<dml::WriteOutcome> delete_rows(const CompiledStatement& compiled, const sql::BoundDelete& del,
                                      WriteView& view, Params& params) {
  std::vector<dml::Row> keys;
  if (del.table->kind == sql::TableKind::View) {
    QV_TRY(keys, dml::keys::run_select(*del.select, view, params));
    return dml::deletion::delete_rows(del, view, params, keys);
  }
  QV_TRY(std::shared_ptr<const exec::TreeLayout> layout, dml::target::table_layout(view, *del.table));
  const KeyQuerySlot::Build query = [&] { return key_queries::of_delete(del, *layout); };
  QV_TRY(const dml::KeyList found, compiled.key_query.run_keys(layout, query, view.catalog(), params));
  return dml::deletion::delete_cached(del, view, params, found, compiled.delete_slot);
}

bool is_virtual(const sql::TableHandle& table) { return table && table->kind == sql::TableKind::Virtual; }

// The rows the statement writes through the executor, their outcome made in
// place. A statement finished another way (a virtual table's module wrote it,
// a bulk load built it, or the load failed) puts what run_write answers in
// `finished` instead, and the outcome given back is not read.
Result<dml::WriteOutcome> write_rows(DatabaseState& db, const CompiledStatement& compiled, WriteView& view,
                                     Params& params, std::optional<Result<Outcome>>& finished) {
  const sql::BoundStatement& bound = compiled.bound;
  if (const sql::BoundInsert* insert = bound.insert()) {
    if (is_virtual(insert->table)) {
      finished = vtab::run_module_write(db, compiled, params);
      return dml::WriteOutcome{};
    }
    // Many selected rows into an empty table may be built into fresh trees
    // at once; a VALUES row's values, unless rows were supplied in its place,
    // never are.
    std::optional<std::vector<dml::Row>> supplied = params.take_supplied_rows();
    if (!supplied && insert->source.kind() != sql::BoundInsertSource::Kind::Select)
      return dml::insert::cached::insert_cached(*insert, view, params, std::nullopt, compiled.insert_cell);
    Result<schema::BulkLoad> bulk = schema::bulk_insert(db, *insert, view, params, supplied);
    if (!bulk) {
      finished = fail(std::move(bulk.error()));
      return dml::WriteOutcome{};
    }
    if (bulk->outcome) {
      finished = std::move(*bulk->outcome);
      return dml::WriteOutcome{};
    }
    if (bulk->held) return dml::insert::selected::insert_held(*insert, *bulk->held, view, params, compiled.insert_cell);
    if (bulk->rows)
      return dml::insert::cached::insert_cached(*insert, view, params, std::move(bulk->rows), compiled.insert_cell);
    return insert_rows(compiled, *insert, view, params, std::move(supplied));
  }
  if (const sql::BoundUpdate* update = bound.update()) {
    if (is_virtual(update->table)) {
      finished = vtab::run_module_write(db, compiled, params);
      return dml::WriteOutcome{};
    }
    return update_rows(compiled, *update, view, params);
  }
  if (const sql::BoundDelete* del = bound.del()) {
    if (is_virtual(del->table)) {
      finished = vtab::run_module_write(db, compiled, params);
      return dml::WriteOutcome{};
    }
    return delete_rows(compiled, *del, view, params);
  }
  return fail(internal_error("not a write statement"));
}

}  // namespace

Result<Outcome> run_write(DatabaseState& db, const CompiledStatement& compiled, Params& params) {
  QV_TRY(txn::Transaction * txn, db.writing());
  WriteView view(db, *txn);
  std::optional<Result<Outcome>> finished;
  Result<dml::WriteOutcome> done = write_rows(db, compiled, view, params, finished);
  if (finished) return std::move(*finished);
  if (!done) {
    // A row written before the failure still moved last_insert_rowid(), though the statement is undone.
    if (db.batch().access_depth <= 1 && view.last_insert_rowid())
      db.counters().last_insert_rowid = *view.last_insert_rowid();
    // The total counts every row written, the trigger rows of an undone
    // statement too; a FAIL keeps the statement's own rows as its changes.
    if (db.batch().access_depth <= 1) {
      const WriteView::ChangeCounts counts = view.change_counts();
      if (done.error().unwind() == UnwindKind::Fail)
        db.counters().count_statement(counts.changes, counts.writes, std::nullopt);
      else
        db.counters().count_statement(0, counts.writes - counts.changes, std::nullopt);
    }
    // A FAIL keeps the rows written before it, so the vector indexes take them
    // too; should that fail, the statement is undone whole instead.
    if (done.error().unwind() == UnwindKind::Fail) {
      if (auto followed = vtab::propagate_source_writes(db, view.take_captured()); !followed)
        return fail(std::move(followed.error()));
    }
    return fail(std::move(done.error()));
  }
  // The vector indexes following the tables written take their changed rows.
  QV_TRY(bool followed, vtab::propagate_source_writes(db, view.take_captured()));
  (void)followed;
  // The foreign-key checks the statement deferred to its end.
  QV_TRY_VOID(foreign_keys::settle_statement(db, view.deferred_checks()));
  // The writes into virtual tables its triggers asked for, after its own
  // rows. They are trigger rows: like those of a trigger writing a table they
  // count in total_changes() but not in changes().
  QV_TRY(std::int64_t module_rows, vtab::apply_module_writes(db, view.take_module_writes()));
  if (db.batch().access_depth <= 1) {
    const std::int64_t written = SessionCounters::saturating_sum(view.change_counts().writes, module_rows);
    db.counters().count_statement(view.changes(), written, view.last_insert_rowid());
  }
  Outcome outcome;
  if (!done->returning.empty()) outcome.returned = std::make_shared<dml::HeldRows>(std::move(done->returning));
  outcome.changes = view.changes();
  return outcome;
}

}  // namespace qv::engine::statements
