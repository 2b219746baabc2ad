/*
 * Carries out INSERT, UPDATE and DELETE on virtual tables by turning each affected row into a
 * change for the table's module. The source rows of an INSERT, or the rows a WHERE picks, are
 * gathered in full before the first change is made. Each change then goes through one function
 * that opens the transaction, begins the module write and calls the module with its table taken
 * out of the registry. One entry point runs a single statement and gives its outcome with any
 * RETURNING rows; the other runs a list of deferred writes and gives only their total of changes.
 */
#include "engine/vtab/writes.h"

#include <limits>

#include "engine/errors.h"
#include "engine/vtab/hosts.h"
#include "engine/vtab/scan.h"
#include "engine/vtab/stages.h"
#include "engine/write_view.h"
#include "exec/constant.h"
#include "exec/write/keys.h"
#include "exec/write_target.h"
#include "sql/plan/select_plan.h"

namespace qv::engine::vtab {
namespace {

using Params = exec::physical::params::Params;
using ::qv::vtab::RowChange;
using ::qv::vtab::RowDelete;
using ::qv::vtab::RowInsert;
using ::qv::vtab::RowUpdate;

// How the statement's expressions see a row of the table: the declared
// columns in order, then the rowid.
std::shared_ptr<const exec::TreeLayout> row_layout(std::size_t width) {
  // A table of 3 columns gets positions 0 to 2 for them, 3 for the rowid, and a row width of 4.
  // The rows from picked_rows and written_row must keep to this shape.
  auto layout = std::make_shared<exec::TreeLayout>();
  for (std::size_t c = 0; c < width; ++c) layout->column_map.push_back(c);
  layout->rowid = width;
  layout->identity = {width};
  layout->width = width + 1;
  layout->classes.assign(width + 1, 3);
  return layout;
}

// The statement's expressions over the table's rows.
class RowExpressions {
 public:
  // `width` counts the declared columns only; the layout adds the rowid's place itself.
  RowExpressions(DatabaseState& db, Params& params, sql::SourceId source, std::size_t width)
      : db_(&db), params_(&params), space_({source}, row_layout(width), false) {}

  // Must succeed once before evaluate is called, whose index is the expression's position in this
  // list. Subqueries are set up and the run attached before anything is compiled.
  Result<void> prepare(const std::vector<const sql::BoundExpr*>& expressions) {
    QV_TRY_VOID(space_.with_subqueries(expressions, std::nullopt));
    space_.use_run(*db_, *params_);
    for (const sql::BoundExpr* e : expressions) {
      QV_TRY(exec::expr::tree::EvalPtr eval, space_.compile(*e, *params_, *db_));
      evals_.push_back(std::move(eval));
    }
    return {};
  }
  Result<tree::OwnedDatum> evaluate(std::size_t i, const tree::OwnedRow& row) const {
    return space_.evaluate_on(*evals_[i], row);
  }

 private:
  DatabaseState* db_;
  Params* params_;
  exec::dml::RowSpace space_;
  std::vector<exec::expr::tree::EvalPtr> evals_;
};

// The datum is only viewed, so the value is made owned and no longer depends on the datum's
// lifetime.
Result<Value> owned_value(const tree::OwnedDatum& d) { return exec::expr::value_of(d.view()).into_owned(); }

// `b` must not be negative, or the subtraction itself would overflow. At the top the sum stays
// put: 9223372036854775807 plus 1 is still 9223372036854775807.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

bool is_constraint(const DbError& e) { return e.code() == PrimaryCode::Constraint; }

// The conjuncts of a condition, left to right.
void conjuncts(const sql::BoundExpr& e, std::vector<const sql::BoundExpr*>& out) {
  // Only AND nodes are split, so `a AND (b OR c) AND d` gives a, the whole OR, and d. The pointers
  // lead into `e`, which must outlive them.
  if (const auto* a = e.as<sql::BoundExpr::And>()) {
    conjuncts(*a->left, out);
    conjuncts(*a->right, out);
    return;
  }
  out.push_back(&e);
}

struct Target {
  const sql::TableInfo* table = nullptr;
  sql::SourceId source = 0;
};

// The rows of the target a WHERE picks, each its declared columns then its
// rowid: the planner's constraints go to the module, the other conjuncts are
// tested here.
Result<std::vector<tree::OwnedRow>> picked_rows(DatabaseState& db, const sql::TableHandle& table,
                                                sql::SourceId source, const sql::OptionalExpr& filter,
                                                Params& params) {
  // Owns the fresh table of an eponymous module, to which `found` then points, so it has to live
  // until the scan is over.
  std::unique_ptr<::qv::vtab::VirtualTable> temporary;
  QV_TRY(::qv::vtab::VirtualTable * found, find_table(db, table->database, table->name, temporary));
  if (!found) return fail(misuse_error("no such table: " + table->name));
  // Builds the equivalent of `SELECT 1 FROM table WHERE filter` so that the planner works out the
  // constraints to offer. The plan is never run; only the access path of its first source is read.
  sql::BoundSelect query;
  sql::BoundSource target;
  target.id = source;
  target.rows = sql::BoundSource::Table{};
  target.table = table;
  target.alias = table->name;
  query.sources.push_back(std::move(target));
  sql::BoundResultColumn one;
  one.expr = sql::BoundExpr{sql::BoundExpr::Integer{1}};
  one.name = "1";
  query.columns.push_back(std::move(one));
  query.filter = filter;
  const sql::PhysicalPlan plan = sql::plan::plan_select_with(query, {});
  std::vector<Offered> offered;
  std::vector<::qv::vtab::IndexOrderTerm> order;
  std::vector<const sql::BoundExpr*> taken;
  if (!plan.sources.empty())
    if (const auto* path = plan.sources.front().access.as<sql::AccessPath::VirtualScan>()) {
      QV_TRY(offered, offered_of(db, *path, params));
      // A constraint that is not usable has no value to offer, so it is left out here and stays
      // among the conjuncts tested on each row.
      for (const sql::VirtualConstraint& c : path->constraints)
        if (c.usable) taken.push_back(&c.term);
    }
  std::vector<const sql::BoundExpr*> rest;
  if (filter) {
    std::vector<const sql::BoundExpr*> all;
    conjuncts(*filter, all);
    // Terms are matched by equality and not by address, because the plan holds its own
    // expressions. With `a = 1 AND b + c = 3` and only the first offered as usable, `rest` keeps
    // the second.
    for (const sql::BoundExpr* e : all)
      if (std::ranges::none_of(taken, [&](const sql::BoundExpr* t) { return *t == *e; })) rest.push_back(e);
  }
  const std::size_t width = table->columns.size();
  RowExpressions tests(db, params, source, width);
  QV_TRY_VOID(tests.prepare(rest));
  // Asks for the declared columns in order and then the rowid, which is the layout the tests were
  // compiled for and puts the rowid at position `width`.
  ScanShape shape;
  for (std::size_t c = 0; c < width; ++c) shape.columns.push_back(c);
  shape.rowid = true;
  std::vector<tree::OwnedRow> rows;
  std::optional<DbError> failed;
  QV_TRY_VOID(scan_table(db, table->database, *found, std::move(offered), order, shape, [&](tree::OwnedRow row) -> Result<bool> {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      QV_TRY(tree::OwnedDatum holds, tests.evaluate(i, row));
      // Answering true skips this row and keeps the scan going; false would end it and lose the
      // rows after it.
      if (!exec::dml::holds_true(holds.view())) return true;
    }
    // Rows are kept until the scan has ended and the callers write only afterwards, so their
    // changes cannot alter which rows are picked.
    rows.push_back(std::move(row));
    return true;
  }));
  return rows;
}

// RETURNING's rows, one per written row.
class Returning {
 public:
  // Keeps a pointer to the statement's column list, which must outlive this object.
  Returning(DatabaseState& db, Params& params, sql::SourceId source, std::size_t width,
            const std::vector<sql::BoundResultColumn>& columns)
      : columns_(&columns), expressions_(db, params, source, width) {}
  Result<void> prepare() {
    std::vector<const sql::BoundExpr*> exprs;
    for (const sql::BoundResultColumn& c : *columns_) exprs.push_back(&c.expr);
    return expressions_.prepare(exprs);
  }
  Result<void> add(const tree::OwnedRow& row) {
    // Without a RETURNING clause there are no columns, so nothing is evaluated or kept.
    if (columns_->empty()) return {};
    tree::OwnedRow out;
    for (std::size_t i = 0; i < columns_->size(); ++i) {
      QV_TRY(tree::OwnedDatum v, expressions_.evaluate(i, row));
      out.push_back(std::move(v));
    }
    rows_.push_back(std::move(out));
    return {};
  }
  // Moves the rows out, so it is called once, after the last row was added.
  exec::RowSet take() { return std::move(rows_); }

 private:
  const std::vector<sql::BoundResultColumn>* columns_;
  RowExpressions expressions_;
  exec::RowSet rows_;
};

// Puts the rowid after the values, where the row layout expects it. A rowid that is still NULL
// appears as -1.
tree::OwnedRow written_row(const std::vector<Value>& values, const Value& rowid) {
  tree::OwnedRow row;
  for (const Value& v : values) row.push_back(tree::OwnedDatum::from(v));
  row.push_back(rowid.is_null() ? tree::OwnedDatum::integer(-1) : tree::OwnedDatum::from(rowid));
  return row;
}

// `last_rowid` stays empty unless a module reports a rowid for an inserted row.
struct Written {
  std::int64_t changes = 0;
  std::optional<std::int64_t> last_rowid;
  exec::RowSet returning;
};

// A source position beyond the row gives NULL instead of an error, as does a value that is neither
// a source column nor a default. A default's expression is evaluated again for each row.
Result<Value> value_for(const sql::InsertValue& how, const tree::OwnedRow& row, Params& params, DatabaseState& db) {
  if (const auto* s = std::get_if<sql::InsertValue::Source>(&how.value))
    return s->position < row.size() ? owned_value(row[s->position]) : Result<Value>(Value::null());
  if (const auto* d = std::get_if<sql::InsertValue::Default>(&how.value)) {
    QV_TRY(Value v, exec::constant::literal_value_in(d->expr, params, db));
    return std::move(v).into_owned();
  }
  return Value::null();
}

// The rowid an insert without one takes from its first column, for the
// modules whose first column is the rowid (the R-tree's id); NULL otherwise.
Value keyed_by_first_column(const sql::TableInfo& table, const std::vector<Value>& values) {
  // A first value that is not an integer also gives NULL, and then insert_rows has no row to
  // delete for a REPLACE.
  if (!table.module || (table.module->folded != "rtree" && table.module->folded != "rtree_i32")) return Value::null();
  return !values.empty() && values[0].is_integer() ? values[0] : Value::null();
}

// All source rows are built before the first goes to the module, so an INSERT from a SELECT on the
// same table does not read its own new rows. `supplied` rows take the place of the statement's
// source, which is then not evaluated.
Result<Written> insert_rows(DatabaseState& db, const sql::BoundInsert& insert, Params& params,
                            std::optional<std::vector<tree::OwnedRow>> supplied = std::nullopt) {
  const sql::TableInfo& table = *insert.table;
  std::vector<tree::OwnedRow> rows;
  if (supplied) {
    rows = std::move(*supplied);
  } else if (const auto* s = std::get_if<sql::BoundInsertSource::Select>(&insert.source.value)) {
    QV_TRY(txn::Transaction * txn, db.writing());
    WriteView view(db, *txn);
    QV_TRY(rows, exec::dml::keys::run_select(*s->select, view, params));
  } else {
    const auto& values = std::get<sql::BoundInsertSource::Rows>(insert.source.value);
    for (const sql::BoundExprList& list : values.rows) {
      tree::OwnedRow row;
      for (const sql::BoundExpr& e : list) {
        QV_TRY(Value v, exec::constant::literal_value_in(e, params, db));
        row.push_back(tree::OwnedDatum::from(std::move(v)));
      }
      rows.push_back(std::move(row));
    }
  }
  const std::size_t width = table.columns.size();
  Returning returning(db, params, insert.target, width, insert.returning);
  // Prepared before any row is written, so a RETURNING clause that cannot be compiled fails before
  // the first change.
  QV_TRY_VOID(returning.prepare());
  const std::optional<sql::ConflictAction> mode = insert.conflict;
  Written out;
  for (const tree::OwnedRow& row : rows) {
    StageClock clock;
    Nanos whole = 0;
    RowInsert change;
    // Table columns beyond the statement's list are filled with NULL, so the module is given
    // `width` values for each row.
    for (std::size_t c = 0; c < width; ++c) {
      Value v = Value::null();
      if (c < insert.columns.size()) {
        QV_TRY(v, value_for(insert.columns[c], row, params, db));
      }
      change.values.push_back(std::move(v));
    }
    change.rowid = Value::null();
    // A rowid expression wins over a rowid taken from a source position; with neither, the module
    // is given NULL.
    if (insert.rowid_value) {
      QV_TRY(change.rowid, value_for(*insert.rowid_value, row, params, db));
    } else if (insert.rowid_position && *insert.rowid_position < row.size()) {
      QV_TRY(change.rowid, owned_value(row[*insert.rowid_position]));
    }
    // Each lap restarts the clock, so the next one measures the module writes alone and the two
    // add up to the whole row.
    const Nanos preparation = clock.lap();
    Result<std::optional<std::int64_t>> done = write_through_module(db, table.database, table.name, change);
    const Value replaced = change.rowid.is_null() ? keyed_by_first_column(table, change.values) : change.rowid;
    // Under OR REPLACE a constraint failure leads to deleting the row with the same rowid and one
    // more try. For an R-tree insert of id 5 that fails because 5 exists, 5 is deleted and the
    // insert repeated. Without a known rowid the first error stands, and a second failure is not
    // retried.
    if (!done && mode == sql::ConflictAction::Replace && is_constraint(done.error()) && !replaced.is_null()) {
      QV_TRY(std::optional<std::int64_t> removed,
             write_through_module(db, table.database, table.name, RowDelete{replaced}));
      (void)removed;
      done = write_through_module(db, table.database, table.name, change);
    }
    // Recorded before the result is looked at, so refused rows are timed and counted as well.
    if (clock.on()) {
      whole = preparation + clock.lap();
      ModuleStageNanos& stages = stage_record();
      add_saturating(stages.insert_rows, whole);
      add_saturating(stages.insert_preparation, preparation);
      add_saturating(stages.rows_handed, 1);
    }
    if (!done) {
      // OR IGNORE drops only this row, which is neither counted nor given to RETURNING. Errors of
      // another kind still end the statement.
      if (mode == sql::ConflictAction::Ignore && is_constraint(done.error())) continue;
      return fail(std::move(done.error()));
    }
    out.changes = saturating_add(out.changes, 1);
    Value rowid = change.rowid;
    // A rowid reported by the module wins over the one asked for, in RETURNING as well. When none
    // is reported, `last_rowid` keeps that of an earlier row.
    if (*done) {
      out.last_rowid = **done;
      rowid = Value::integer(**done);
    }
    QV_TRY_VOID(returning.add(written_row(change.values, rowid)));
  }
  out.returning = returning.take();
  return out;
}

// These clauses are refused because the callers write all picked rows in the order the scan gives
// them, so neither a limit nor an order would have an effect.
Result<void> refuse_ordering(const std::vector<sql::BoundOrderTerm>& order, const sql::OptionalExpr& limit,
                             std::string_view what) {
  if (order.empty() && !limit) return {};
  return fail(with_feature(std::string(what) + " with ORDER BY or LIMIT"));
}

Result<Written> update_rows(DatabaseState& db, const sql::BoundUpdate& update, Params& params) {
  QV_TRY_VOID(refuse_ordering(update.order_by, update.limit, "UPDATE of a virtual table"));
  if (!update.from.empty()) return fail(with_feature("UPDATE of a virtual table with FROM"));
  const sql::TableInfo& table = *update.table;
  const std::size_t width = table.columns.size();
  QV_TRY(std::vector<tree::OwnedRow> rows, picked_rows(db, update.table, update.target, update.filter, params));
  RowExpressions values(db, params, update.target, width);
  std::vector<const sql::BoundExpr*> exprs;
  for (const sql::BoundAssignment& a : update.assignments) exprs.push_back(&a.value);
  QV_TRY_VOID(values.prepare(exprs));
  Returning returning(db, params, update.target, width, update.returning);
  QV_TRY_VOID(returning.prepare());
  Written out;
  for (const tree::OwnedRow& row : rows) {
    RowUpdate change;
    // The rowid follows the declared columns. The new one starts out equal to it, so the row keeps
    // its rowid unless the SET assigns one.
    QV_TRY(change.old_rowid, owned_value(row[width]));
    change.new_rowid = change.old_rowid;
    // Every column the SET leaves alone keeps the value the module gave for
    // it, hidden columns too (a search table's vector is one).
    for (std::size_t c = 0; c < width; ++c) {
      QV_TRY(Value v, owned_value(row[c]));
      change.values.push_back(std::move(v));
    }
    // Assignments are evaluated on the picked row and not on `change`, so `SET a = b, b = a` swaps
    // the two: (1, 2) becomes (2, 1).
    for (std::size_t i = 0; i < update.assignments.size(); ++i) {
      QV_TRY(tree::OwnedDatum d, values.evaluate(i, row));
      QV_TRY(Value v, owned_value(d));
      const sql::BoundAssignment& assignment = update.assignments[i];
      // A column position at or past `width` is treated as the rowid, which also keeps the index
      // into `values` in range.
      if (assignment.rowid || assignment.column >= width) change.new_rowid = std::move(v);
      else change.values[assignment.column] = std::move(v);
    }
    QV_TRY(std::optional<std::int64_t> written, write_through_module(db, table.database, table.name, change));
    (void)written;
    out.changes = saturating_add(out.changes, 1);
    QV_TRY_VOID(returning.add(written_row(change.values, change.new_rowid)));
  }
  out.returning = returning.take();
  return out;
}

Result<Written> delete_rows(DatabaseState& db, const sql::BoundDelete& del, Params& params) {
  QV_TRY_VOID(refuse_ordering(del.order_by, del.limit, "DELETE from a virtual table"));
  const sql::TableInfo& table = *del.table;
  const std::size_t width = table.columns.size();
  QV_TRY(std::vector<tree::OwnedRow> rows, picked_rows(db, del.table, del.target, del.filter, params));
  Returning returning(db, params, del.target, width, del.returning);
  QV_TRY_VOID(returning.prepare());
  Written out;
  for (const tree::OwnedRow& row : rows) {
    QV_TRY(Value rowid, owned_value(row[width]));
    // Evaluated before the delete, so an error in RETURNING stops the statement with this row
    // still in place.
    QV_TRY_VOID(returning.add(row));
    QV_TRY(std::optional<std::int64_t> written,
           write_through_module(db, table.database, table.name, RowDelete{std::move(rowid)}));
    (void)written;
    out.changes = saturating_add(out.changes, 1);
  }
  out.returning = returning.take();
  return out;
}

}  // namespace

// All changes made by the statements above pass through here. The transaction and the module write
// are begun before the table is looked up, and the result is the rowid the module reports, if it
// does.
Result<std::optional<std::int64_t>> write_through_module(DatabaseState& db, std::uint64_t database,
                                                         std::string_view name, const RowChange& change) {
  StageClock clock;
  QV_TRY(txn::Transaction * txn, db.writing());
  (void)txn;
  QV_TRY_VOID(begin_module_write(db));
  Modules& modules = db.modules();
  // Takes the table out of the registry while its module runs, so a lookup there during the call
  // does not find it, and the node keeps it alive whatever happens to the registry. Nothing may
  // return between the check below and the insert, or the table would be dropped with the node.
  auto node = modules.tables.extract(key_of(database, name));
  if (node.empty()) return fail(misuse_error("no such table: " + std::string(name)));
  const Nanos before = clock.lap();
  Result<std::optional<std::int64_t>> done =
      with_host(db, database, [&](::qv::vtab::ModuleHost& host) { return node.mapped().table->update(host, change); });
  const Nanos update = clock.lap();
  // Put back before the result is examined, so a failed update also leaves the table registered.
  modules.tables.insert(std::move(node));
  if (clock.on()) {
    ModuleStageNanos& stages = stage_record();
    // The last lap covers putting the table back; the three parts together make up the whole
    // write.
    add_saturating(stages.module_writes, before + update + clock.lap());
    add_saturating(stages.module_updates, update);
  }
  return as_statement_result(std::move(done));
}

// Runs the writes in list order and stops at the first failure. RETURNING rows are dropped here.
Result<std::int64_t> apply_module_writes(DatabaseState& db, std::vector<exec::dml::ModuleWrite> writes) {
  std::int64_t total = 0;
  for (exec::dml::ModuleWrite& write : writes) {
    // Starts as an error, so a statement of none of the three kinds fails instead of passing as a
    // write with no changes.
    Result<Written> done = fail(internal_error("a deferred module write of no known kind"));
    if (const sql::BoundInsert* insert = write.statement.insert()) done = insert_rows(db, *insert, write.params, std::move(write.rows));
    else if (const sql::BoundUpdate* update = write.statement.update()) done = update_rows(db, *update, write.params);
    else if (const sql::BoundDelete* del = write.statement.del()) done = delete_rows(db, *del, write.params);
    if (!done) return fail(std::move(done.error()));
    total = saturating_add(total, done->changes);
  }
  return total;
}

Result<Outcome> run_module_write(DatabaseState& db, const CompiledStatement& compiled, Params& params) {
  const sql::BoundStatement& bound = compiled.bound;
  Result<Written> done = fail(internal_error("not a write statement"));
  if (const sql::BoundInsert* insert = bound.insert()) done = insert_rows(db, *insert, params);
  else if (const sql::BoundUpdate* update = bound.update()) done = update_rows(db, *update, params);
  else if (const sql::BoundDelete* del = bound.del()) done = delete_rows(db, *del, params);
  if (!done) {
    // A constraint failure under OR FAIL keeps the rows written before it;
    // under OR ROLLBACK it undoes the whole batch.
    std::optional<sql::ConflictAction> mode;
    // A DELETE leaves `mode` empty, which equals neither action below, so its error goes out
    // without an unwind kind.
    if (const sql::BoundInsert* insert = bound.insert()) mode = insert->conflict;
    else if (const sql::BoundUpdate* update = bound.update()) mode = update->conflict;
    DbError error = std::move(done.error());
    if (is_constraint(error) && mode == sql::ConflictAction::Fail) error = std::move(error).or_unwind(UnwindKind::Fail);
    if (is_constraint(error) && mode == sql::ConflictAction::Rollback)
      error = std::move(error).or_unwind(UnwindKind::Rollback);
    return fail(std::move(error));
  }
  // At a greater access depth the counters are left alone, and the changes are reported only in
  // the outcome.
  if (db.batch().access_depth <= 1) db.counters().count_statement(done->changes, done->changes, done->last_rowid);
  Outcome outcome;
  outcome.rows = std::move(done->returning);
  outcome.changes = done->changes;
  return outcome;
}

}  // namespace qv::engine::vtab
