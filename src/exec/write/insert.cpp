/*
 * Carries out INSERT on tables and views, from binding to the stored rows. compile_insert turns
 * the bound statement into evaluators and a slot for each stored column; insert_each then takes
 * one source row at a time, builds the table row, fires BEFORE triggers, checks it, hands it to
 * write_one and fires AFTER triggers. write_one settles conflicts by an upsert clause, by the
 * statement's action or by the action the key declares. Views take a separate path in which
 * INSTEAD OF triggers do the work. The rowid cache and the AUTOINCREMENT sequence live for one
 * statement, and depth 0 marks the outermost one, the only one to touch the connection-wide
 * counters.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/declared.h"
#include "exec/write/compiled_insert.h"
#include "exec/write/keys.h"
#include "exec/write/row_write.h"
#include "exec/write/rowid.h"
#include "exec/write/source_rows.h"
#include "exec/write/trigger.h"
#include "scalar/datetime_functions.h"
#include "sql/rewrite/rewrite.h"

namespace qv::exec::dml {

// Gives the five constraint errors listed here the unwind of the statement's own action. Any other
// code, such as one for a foreign key, keeps the unwind it came with, and so does every error when
// the statement names no action. insert calls this once, around the whole statement; a nested
// insert_at does not.
DbError map_unwind(DbError error, Action statement) {
  const std::int32_t c = error.extended_code;
  const bool constraint = c == code::kConstraintCheck || c == code::kConstraintNotnull ||
                          c == code::kConstraintPrimarykey || c == code::kConstraintUnique ||
                          c == code::kConstraintRowid;
  if (!constraint || statement == kNoAction) return error;
  return std::move(error).with_outer_unwind(unwind_of(statement));
}

namespace insert {

using physical::params::Params;
using sql::BoundInsert;
using sql::InsertValue;

// A position past the end of the row reads as NULL, so a short source row is not an error.
OwnedDatum value_at(const Row& row, std::uint64_t position) {
  return position < row.size() ? row[position] : OwnedDatum::null();
}

namespace {

// A date and time call of literal arguments that reads the clock, anywhere in
// a virtual column's expression: the column has no one value for the row,
// and the row is refused, as SQLite refuses it. The refusal, or none.
std::optional<std::string> clock_reading_call(const sql::BoundExpr& e) {
  // A call with no arguments at all counts as literal too, and is asked about with an empty list.
  // One argument that is neither text nor integer, such as a column, clears the flag, and the call
  // is let through here.
  if (const auto* call = e.as<sql::BoundExpr::Time>()) {
    std::vector<Value> literals;
    bool literal = true;
    for (const sql::BoundExpr& a : call->arguments) {
      if (const auto* t = a.as<sql::BoundExpr::Text>()) literals.push_back(Value::borrowed_text(t->bytes));
      else if (const auto* i = a.as<sql::BoundExpr::Integer>()) literals.push_back(Value::integer(i->value));
      else literal = false;
    }
    // The literals decide the answer: the same function may read the clock with one argument and
    // not with another.
    if (literal && datetime::reads_clock(call->func, literals))
      return datetime::impure_use_message(call->func, kInGeneratedColumn);
  }
  // Depth first, so the first refusal found in the expression is the one reported.
  for (const sql::BoundExpr* child : e.children())
    if (std::optional<std::string> refusal = clock_reading_call(*child)) return refusal;
  return std::nullopt;
}

// Marks the source columns whose value no other column and not the rowid reads.
void mark_sole_sources(CompiledInsert& compiled) {
  // A column that is sole may later have its value moved out of the source row. With a reading
  // position 0, b and c both reading 1, d reading 2 and the rowid reading 0, only d is marked: a
  // shares with the rowid, b and c with each other.
  for (ColumnSource& c : compiled.columns) {
    if (c.kind != InsertValue::Kind::Source || !c.slot) continue;
    const auto readers = std::ranges::count_if(compiled.columns, [&](const ColumnSource& other) {
      return other.kind == InsertValue::Kind::Source && other.slot && other.position == c.position;
    });
    // The count includes the column itself, so 1 means no other reader. The rowid test matters
    // because place_rowid and given_rowid read the source row after the columns have been filled
    // from it.
    c.sole = readers == 1 && compiled.rowid_position != c.position;
  }
}

}  // namespace

// The order of steps matters: subqueries are handed to the row space before the expressions that
// hold them are compiled against it, and mark_sole_sources comes last because it needs both the
// finished column list and the rowid position.
Result<CompiledInsert> compile_insert(const BoundInsert& statement, std::shared_ptr<const TreeLayout> layout,
                                      WriteTarget& target, Params& params) {
  const TableInfo& table = *statement.table;
  CompiledInsert out;
  out.layout = layout;
  std::vector<sql::SourceId> sources = {statement.target};
  // The excluded row is the second source. The arrays passed to evaluate keep that order: the
  // table's row first, then the excluded one.
  if (!statement.upserts.empty()) sources.push_back(sql::kExcludedSource);
  out.space = std::make_unique<RowSpace>(std::move(sources), layout, table.without_rowid);
  TreeCatalog& catalog = target.catalog();
  // RETURNING's subqueries, then those of each DO UPDATE clause and the
  // VALUES rows, answered per row.
  std::vector<const sql::BoundExpr*> returning;
  for (const sql::BoundResultColumn& c : statement.returning) returning.push_back(&c.expr);
  QV_TRY_VOID(out.space->with_subqueries(returning, table.root));
  std::vector<const sql::BoundExpr*> upserting;
  for (const sql::BoundUpsert& upsert : statement.upserts) {
    for (const sql::BoundAssignment& a : upsert.assignments) upserting.push_back(&a.value);
    if (upsert.filter) upserting.push_back(&*upsert.filter);
  }
  // A VALUES row's subqueries are answered when the rows are made, before any is written.
  if (const auto* values = std::get_if<sql::BoundInsertSource::Rows>(&statement.source.value))
    for (const sql::BoundExprList& list : values->rows)
      for (const sql::BoundExpr& e : list) upserting.push_back(&e);
  QV_TRY_VOID(out.space->with_subqueries(upserting, std::nullopt));
  out.space->use_run(catalog, params);
  for (std::size_t c = 0; c < statement.columns.size(); ++c) {
    const InsertValue& value = statement.columns[c];
    ColumnSource source;
    // No slot means that the column has no place in the stored row. Later steps test the slot
    // before they write, so such a column is passed over.
    source.slot = c < layout->column_map.size() ? layout->column_map[c] : std::nullopt;
    source.kind = value.kind();
    if (const auto* s = std::get_if<InsertValue::Source>(&value.value)) source.position = s->position;
    if (const auto* d = std::get_if<InsertValue::Default>(&value.value)) {
      QV_TRY(source.eval, out.space->compile(d->expr, params, catalog));
    }
    if (const auto* g = std::get_if<InsertValue::Generated>(&value.value)) {
      // The virtual column is left out of the list, so an index into the compiled columns need not
      // equal the table's column number. Use the slot to place a value, not the index.
      if (!source.slot) {  // a virtual column is computed where it is read
        if (std::optional<std::string> refusal = clock_reading_call(g->expr))
          return fail(DbError::with_text(code::kError, *refusal));
        continue;
      }
      QV_TRY(source.eval, out.space->compile(g->expr, params, catalog, kInGeneratedColumn));
    }
    out.columns.push_back(std::move(source));
  }
  // Three cases: the rowid is read from a source position, computed from a default expression, or
  // left unset in both fields, which makes given_rowid answer NULL and an automatic rowid be
  // chosen.
  if (target::has_rowid(table)) {
    if (statement.rowid_position) {
      out.rowid_position = statement.rowid_position;
    } else if (statement.rowid_value) {
      if (const auto* s = std::get_if<InsertValue::Source>(&statement.rowid_value->value))
        out.rowid_position = s->position;
      else if (const auto* d = std::get_if<InsertValue::Default>(&statement.rowid_value->value)) {
        QV_TRY(out.rowid_eval, out.space->compile(d->expr, params, catalog));
      }
    }
  }
  // One entry is pushed for each clause, DO NOTHING included, so that clause numbers agree between
  // the statement's list and the compiled one. conflict_update and blind_form index both lists
  // with the same number.
  for (const sql::BoundUpsert& upsert : statement.upserts) {
    CompiledUpsert compiled;
    if (upsert.do_update) {
      for (const sql::BoundAssignment& a : upsert.assignments) {
        // In a table with a rowid, slot 0 of the row holds it, so an assignment to the rowid is an
        // ordinary write to that slot.
        std::optional<std::uint64_t> slot =
            a.rowid ? std::optional<std::uint64_t>(0)
                    : a.column < layout->column_map.size() ? layout->column_map[a.column] : std::nullopt;
        // An assignment to a column without a slot has nothing to store and is dropped.
        if (!slot) continue;
        QV_TRY(expr::tree::EvalPtr eval, out.space->compile(a.value, params, catalog));
        compiled.set.emplace_back(*slot, std::move(eval));
      }
      if (upsert.filter) {
        QV_TRY(compiled.where, out.space->compile(*upsert.filter, params, catalog));
      }
    }
    out.upserts.push_back(std::move(compiled));
  }
  for (const sql::BoundResultColumn& column : statement.returning) {
    QV_TRY(expr::tree::EvalPtr eval, out.space->compile(column.expr, params, catalog));
    out.returning.push_back(std::move(eval));
  }
  const BoundDeclarations bound{&statement.checks, &statement.not_null_defaults, &statement.index_exprs,
                                 &statement.virtual_generated};
  QV_TRY(out.declarations, WriteDeclarations::compile(table, *out.space, bound, params, catalog));
  // Runs after the rowid position is settled; marked earlier, a column sharing its position with
  // the rowid could be moved away before the rowid is read.
  mark_sole_sources(out);
  return out;
}

// Rows supplied by the caller win over the statement's own VALUES list. With neither, the result
// is an empty list and the insert writes nothing.
Result<std::vector<Row>> source_rows(const BoundInsert& statement, const RowSpace& space, Params& params,
                                     TreeCatalog& catalog, std::optional<std::vector<Row>> supplied) {
  if (supplied) return std::move(*supplied);
  const auto* values = std::get_if<sql::BoundInsertSource::Rows>(&statement.source.value);
  if (!values) return std::vector<Row>();
  std::vector<Row> rows;
  for (const sql::BoundExprList& list : values->rows) {
    Row row;
    for (const sql::BoundExpr& e : list) {
      QV_TRY(expr::tree::EvalPtr eval, space.compile(e, params, catalog));
      // A VALUES expression is evaluated with no current row, since no table row exists yet at
      // this point.
      QV_TRY(OwnedDatum value, space.evaluate_empty(*eval));
      row.push_back(std::move(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rowid value the row gives, before an automatic one is chosen.
Result<OwnedDatum> given_rowid(const CompiledInsert& compiled, const Row& source) {
  // The position is tried first, then the expression; NULL stands for "choose one". insert_each
  // relies on that NULL to tell an automatic rowid from a given one.
  if (compiled.rowid_position) return value_at(source, *compiled.rowid_position);
  if (compiled.rowid_eval) return compiled.space->evaluate_empty(*compiled.rowid_eval);
  return OwnedDatum::null();
}

Result<void> evaluate_generated(const CompiledInsert& compiled, Row& row, const Row* excluded) {
  // Twice, so a generated column may read one declared after it.
  for (int pass = 0; pass < 2; ++pass)
    for (const ColumnSource& c : compiled.columns) {
      // Take g1 = g2 + 1 declared before g2 = a * 2, with a = 3. The first pass computes g1 from
      // whatever g2's slot held and then sets g2 to 6; the second pass sets g1 to 7.
      if (c.kind != InsertValue::Kind::Generated || !c.slot || !c.eval) continue;
      // The excluded row is null outside DO UPDATE.
      const Row* rows[] = {&row, excluded};
      QV_TRY(OwnedDatum value, compiled.space->evaluate(*c.eval, rows));
      if (*c.slot < row.size()) row[*c.slot] = std::move(value);
    }
  return {};
}

// Lets fill_row stop after one round of affinity when no stored column is generated.
static bool has_generated(const CompiledInsert& compiled) {
  for (const ColumnSource& c : compiled.columns)
    if (c.kind == InsertValue::Kind::Generated && c.eval) return true;
  return false;
}

// Affinity is applied before the generated columns so that their expressions read converted
// values, and again afterwards so that their own results are converted too. Call it again after
// any change to the row, or the generated columns go stale.
Result<void> fill_row(const CompiledInsert& compiled, Row& row, const Row* excluded) {
  compiled.declarations.apply_affinity(row);
  if (!has_generated(compiled)) return {};
  QV_TRY_VOID(evaluate_generated(compiled, row, excluded));
  compiled.declarations.apply_affinity(row);
  return {};
}

// Puts the rowid in slot 0: the one the row gives, or a new one when it gives NULL. The cache
// carries the largest rowid from row to row. A table without a rowid is left untouched.
static Result<void> place_rowid(const TableInfo& table, const CompiledInsert& compiled, const Row& source,
                                Row& row, std::optional<std::int64_t>& cache, RowidKeys& keys) {
  if (!target::has_rowid(table)) return {};
  // A rowid taken from the source row is read in place; one the row does not
  // hold as a plain integer or NULL is worked out as an owned value.
  std::optional<OwnedDatum> worked_out;
  // This is a borrowed view, into the source row or into the owned value above, which therefore
  // has to live as long as it does.
  Datum given = Datum::null();
  if (compiled.rowid_position) {
    // A position past the end leaves the view at NULL, so the rowid is chosen automatically, the
    // same answer value_at would lead to.
    if (*compiled.rowid_position < source.size()) given = source[*compiled.rowid_position].view();
  } else {
    QV_TRY(worked_out, given_rowid(compiled, source));
    given = worked_out->view();
  }
  // Integer affinity turns the text '42' into 42 and the real 3.0 into 3. A value that has no
  // exact integer form, such as 'abc' or 3.5, stays as it is and ends in the mismatch error below,
  // as does a blob.
  if (given.is_real() || given.is_text()) {
    worked_out = OwnedDatum::from(exec::declared::convert_affinity(expr::value_of(given), Affinity::Integer));
    given = worked_out->view();
  }
  std::int64_t rowid = 0;
  if (given.is_null()) {
    QV_TRY(rowid, allocate_rowid(cache, keys, table.autoincrement));
  } else if (given.is_integer()) {
    rowid = given.as_integer();
    // Keeps the cache at or above a rowid given by hand: with 10 cached and 50 given it becomes
    // 50, so the next automatic one does not start from 10. An empty cache stays empty.
    if (cache) cache = std::max(*cache, rowid);
  } else {
    return fail(DbError::primary(PrimaryCode::Mismatch));
  }
  row[0] = OwnedDatum::integer(rowid);
  return {};
}

// A source column's value: copied from a row the caller keeps, moved out of
// one it gives up when no other column and not the rowid reads it.
static OwnedDatum source_value(const Row& source, const ColumnSource& c) { return value_at(source, c.position); }
// Chosen over the const overload when the caller's row is mutable. A moved value leaves its place
// in the source row unspecified, which is why only sole columns are moved.
static OwnedDatum source_value(Row& source, const ColumnSource& c) {
  if (c.sole && c.position < source.size()) return std::move(source[c.position]);
  return value_at(source, c.position);
}

// Builds the row in dependency order: source and default columns, then the rowid, then generated
// columns, whose expressions may read any of the former. Whether values are copied or moved
// follows from the constness of Source.
template <class Source>
static Result<Row> table_row(const TableInfo& table, const CompiledInsert& compiled, Source& source,
                             std::optional<std::int64_t>& cache, RowidKeys& keys) {
  Row row(compiled.space->width());
  for (const ColumnSource& c : compiled.columns) {
    // Generated columns are skipped by the two cases below and keep their initial value until the
    // last step.
    if (!c.slot || *c.slot >= row.size()) continue;
    if (c.kind == InsertValue::Kind::Source) row[*c.slot] = source_value(source, c);
    else if (c.kind == InsertValue::Kind::Default) {
      QV_TRY(row[*c.slot], compiled.space->evaluate_empty(*c.eval));
    }
  }
  QV_TRY_VOID(place_rowid(table, compiled, source, row, cache, keys));
  QV_TRY_VOID(evaluate_generated(compiled, row));
  return row;
}

// The source is const here, so its values are copied and the caller can use the row again.
Result<Row> new_row(const TableInfo& table, const CompiledInsert& compiled, const Row& source,
                    std::optional<std::int64_t>& cache, RowidKeys& keys) {
  return table_row(table, compiled, source, cache, keys);
}

// Uses the rewriter only to visit every node. It needs an expression it may change, hence the
// copy; the statement itself stays as bound.
bool calls_last_insert_rowid(const sql::BoundExpr& expr) {
  bool found = false;
  sql::BoundExpr copy = expr;
  sql::rewrite::rewrite_expr(copy, [&](sql::BoundExpr& e) {
    if (const auto* f = std::get_if<sql::BoundExpr::Function>(&e.node))
      found = found || f->func == sql::ScalarFunction::LastInsertRowid;
  });
  return found;
}

namespace {

Result<Row> returning_row(const std::vector<expr::tree::EvalPtr>& returning, const RowSpace& space, const Row& row) {
  Row out;
  for (const expr::tree::EvalPtr& eval : returning) {
    QV_TRY(OwnedDatum value, space.evaluate_on(*eval, row));
    out.push_back(std::move(value));
  }
  return out;
}

// A row's values borrowed for the tree, on the stack for rows of common widths.
class BorrowedRow {
 public:
  // Holds views, not values: the row must outlive this object and stay unchanged while it is in
  // use. A row of 16 values still fits the array; 17 go to the vector.
  explicit BorrowedRow(const Row& row) : size_(row.size()) {
    if (size_ > small_.size()) large_ = tree::datum::borrow_row(row);
    else
      for (std::size_t i = 0; i < size_; ++i) small_[i] = row[i].view();
  }
  std::span<const Datum> view() const {
    return size_ > small_.size() ? std::span<const Datum>(large_) : std::span<const Datum>(small_.data(), size_);
  }

 private:
  std::size_t size_;
  std::array<Datum, 16> small_;
  std::vector<Datum> large_;
};

// A row's write: stored as a new row, as the DO UPDATE of the row it met, or skipped.
struct Written {
  enum class Kind : std::uint8_t { New, Updated, Skipped } kind = Kind::New;
  // Filled only for Updated. For New the caller already holds the stored row, and for Skipped
  // there is none.
  Row row;
};

// What the steps of one statement share. The members are mostly references, so the statement,
// target, parameters and compiled form must outlive it.
struct Run {
  const BoundInsert& statement;
  WriteTarget& target;
  Params& params;
  std::uint32_t depth;
  Action action;
  const CompiledInsert& compiled;
  TableContext context;
};

// The rows are borrowed, and a null pointer says that side does not exist, such as the old row of
// an insert. No last rowid is set here; insert_each fills it in for the triggers it fires itself.
trigger::TriggerContext trigger_context(const Run& run, const Row* old_row, const Row* new_row) {
  return trigger::TriggerContext{run.context.table, run.context.layout, run.depth, run.action, &run.params,
                                 old_row, new_row, std::nullopt};
}

// Copies into `row` the values of `stored` except in the slots `written` names and the rowid slot.
void keep_stored(Row& row, const Row& stored, const std::vector<std::uint64_t>& written, bool rowid) {
  // A generated column among the kept slots may be out of date after this, so fill_row has to
  // follow.
  for (std::size_t p = 0; p < row.size() && p < stored.size(); ++p) {
    if (rowid && p == 0) continue;
    if (std::ranges::find(written, p) != written.end()) continue;
    row[p] = stored[p];
  }
}

// Whether the applying clause's SET list writes every slot but the rowid from
// the excluded row and constants, with nothing that needs the stored row.
bool blind_form(const Run& run, std::size_t clause) {
  // The stored row is needed for more than the SET list: its values locate old index entries,
  // triggers see it as the old row, and a WHERE may test it. Any of these rules the short form
  // out, so that conflict_update can do without the read.
  const TableInfo& table = *run.context.table;
  for (const IndexInfo& index : table.indexes)
    if (entries::has_own_tree(table, index)) return false;
  for (const sql::BoundUpsert& upsert : run.statement.upserts)
    if (!upsert.triggers.empty() || upsert.filter) return false;
  const sql::BoundUpsert& upsert = run.statement.upserts[clause];
  const CompiledUpsert& compiled = run.compiled.upserts[clause];
  const bool rowid = target::has_rowid(table);
  // Each slot must be assigned, or its stored value would have to be carried over. With a rowid,
  // slot 0 is exempt because the conflict's key supplies it. A stored generated column that SET
  // does not write also ends the short form here.
  for (std::uint64_t p = rowid ? 1 : 0; p < run.compiled.space->width(); ++p)
    if (std::ranges::none_of(compiled.set, [&](const auto& s) { return s.first == p; })) return false;
  bool reads_stored = false;
  for (const sql::BoundAssignment& a : upsert.assignments) {
    // A copy again, because the rewriter that walks the expression may change it. Reads of the
    // excluded row are fine; only the target's own columns and rowid count.
    sql::BoundExpr copy = a.value;
    sql::rewrite::rewrite_expr(copy, [&](sql::BoundExpr& e) {
      if (const auto* c = std::get_if<sql::BoundExpr::Column>(&e.node)) reads_stored |= c->source == run.statement.target;
      if (const auto* r = std::get_if<sql::BoundExpr::Rowid>(&e.node)) reads_stored |= r->source == run.statement.target;
    });
  }
  return !reads_stored;
}

// DO UPDATE of the row a new row collided with; none when nothing was updated.
Result<std::optional<Row>> conflict_update(Run& run, std::size_t clause, const Conflict& conflict,
                                           const Row& excluded) {
  const TableInfo& table = *run.context.table;
  const CompiledUpsert& compiled = run.compiled.upserts[clause];
  const sql::BoundUpsert& upsert = run.statement.upserts[clause];
  const RowSpace& space = *run.compiled.space;
  std::optional<Row> old_row;
  if (blind_form(run, clause)) {
    // Every stored value comes from the SET list: the colliding row is not read.
    old_row = Row(space.width());
    // Only the leading key slots are filled. That is enough to say which row is replaced; the
    // other slots do not hold the stored values and must not be read as such.
    for (std::size_t k = 0; k < conflict.key.size() && k < old_row->size(); ++k) (*old_row)[k] = conflict.key[k];
  } else {
    // When a filter, a trigger, an index with its own tree or a SET expression may need the old
    // values, the row is read in full.
    QV_TRY(old_row, target::read_row(run.target, table.root, conflict.key));
  }
  if (!old_row)
    return fail(DbError::detailed(code::kMisuse, "the conflicting row vanished between the probe and the update"));
  if (compiled.where) {
    // The stored row and the excluded row, in the order the sources were given to the row space.
    const Row* rows[] = {&*old_row, &excluded};
    QV_TRY(OwnedDatum holds, space.evaluate(*compiled.where, rows));
    // No row is updated, and write_one reports the new row as Skipped.
    if (!holds_true(holds.view())) return std::optional<Row>();
  }
  Row row = *old_row;
  std::vector<std::uint64_t> written;
  // Each expression reads the old row, not the one being built, so the assignments do not see each
  // other: SET a = b, b = a on (1, 2) gives (2, 1).
  for (const auto& [slot, eval] : compiled.set) {
    const Row* rows[] = {&*old_row, &excluded};
    QV_TRY(OwnedDatum value, space.evaluate(*eval, rows));
    if (slot < row.size()) row[slot] = std::move(value);
    // Remembered so that a later merge with the stored row keeps what SET wrote.
    written.push_back(slot);
  }
  // Generated columns depend on what SET has just changed, so they are computed afresh before
  // triggers or checks see the row.
  QV_TRY_VOID(fill_row(run.compiled, row, &excluded));
  if (!upsert.triggers.empty()) {
    const trigger::TriggerContext before = trigger_context(run, &*old_row, &row);
    QV_TRY(bool skip, trigger::fire(upsert.triggers, sql::TriggerTime::Before, run.target, before));
    if (skip) return std::optional<Row>();
    // The BEFORE triggers may have changed the stored row: write against it as it is now.
    QV_TRY(old_row, target::read_row(run.target, table.root, conflict.key));
    // A trigger that deleted the row leaves nothing to update, which counts as skipped, not as an
    // error.
    if (!old_row) return std::optional<Row>();
    // Suppose the row was (a 1, b 2), SET gives a = 5 and a trigger stored b = 9. The merged row
    // is (5, 9); without this step the update would put the old b = 2 back.
    keep_stored(row, *old_row, written, target::has_rowid(table));
    QV_TRY_VOID(fill_row(run.compiled, row, &excluded));
  }
  // SET may have given the rowid as a real or as text. It is converted here, before the key is
  // probed, and a value that is still no integer is a mismatch.
  if (target::has_rowid(table) && !row[0].view().is_integer()) {
    OwnedDatum id = OwnedDatum::from(exec::declared::convert_affinity(expr::value_of(row[0].view()), Affinity::Integer));
    if (!id.view().is_integer()) return fail(DbError::primary(PrimaryCode::Mismatch));
    row[0] = std::move(id);
  }
  // SET may have moved the row onto a key another row holds. Such a second conflict is not offered
  // to the upsert clauses; it fails, under the statement's action or else the one the key
  // declares.
  QV_TRY(std::optional<Conflict> again, unique::first_conflict(run.context, row, &*old_row, {}));
  if (again) {
    const Action mode = run.action != kNoAction ? run.action : again->declared;
    return fail(std::move(again->error).or_unwind(unwind_of(mode)));
  }
  // The checks run without the statement's action, so an OR clause on the INSERT does not steer
  // them for the updated row.
  QV_TRY(rows::Verdict verdict, rows::check_columns(run.context, row, kNoAction));
  if (verdict == rows::Verdict::Skip) return std::optional<Row>();
  QV_TRY_VOID(run.compiled.declarations.types_are_met(table, row));
  QV_TRY(bool passes, run.compiled.declarations.checks_are_met(space, row, false));
  (void)passes;
  // Given both rows because the old one tells what is stored now. It has to be the row as read
  // after the BEFORE triggers.
  QV_TRY_VOID(rows::rewrite_row(run.context, *old_row, row));
  if (!upsert.triggers.empty()) {
    const trigger::TriggerContext after = trigger_context(run, &*old_row, &row);
    QV_TRY(bool skip, trigger::fire(upsert.triggers, sql::TriggerTime::After, run.target, after));
    (void)skip;
  }
  return std::optional<Row>(std::move(row));
}

// The index a PRIMARY KEY or index target names, none for the table key: the
// PRIMARY KEY of a WITHOUT ROWID table is the table's own tree.
std::optional<std::size_t> named_index(const TableInfo& table, const sql::ConflictTarget& target) {
  // The answer none is not a failure: matches and priority_of read it as the table's own key.
  std::optional<std::size_t> index;
  if (const auto* pk = std::get_if<sql::ConflictTarget::PrimaryKey>(&target.value)) index = pk->index;
  if (const auto* ix = std::get_if<sql::ConflictTarget::Index>(&target.value)) index = ix->index;
  if (index && *index < table.indexes.size() && !entries::has_own_tree(table, table.indexes[*index]))
    return std::nullopt;
  return index;
}

// A target that names nothing accepts any conflict. Otherwise a conflict on the table key fits
// only a target that resolves to that key, and one on an index only a target with the same index
// number.
bool matches(const TableInfo& table, const sql::ConflictTarget& target, const Conflict& conflict) {
  if (target.kind() == sql::ConflictTarget::Kind::Any) return true;
  const std::optional<std::size_t> index = named_index(table, target);
  if (!index) return conflict.table_key;
  return !conflict.table_key && conflict.index == *index;
}

// Lists the keys in the order of the clauses, for first_conflict to use. A named index gives (2,
// its number) and the table key (1, 0), so clauses on index 3 and then on the primary key give (2,
// 3), (1, 0). A clause without a target adds nothing.
Priority priority_of(const TableInfo& table, const BoundInsert& statement) {
  Priority out;
  for (const sql::BoundUpsert& upsert : statement.upserts) {
    if (upsert.target.kind() == sql::ConflictTarget::Kind::Any) continue;
    const std::optional<std::size_t> index = named_index(table, upsert.target);
    out.emplace_back(index ? 2 : 1, index.value_or(0));
  }
  return out;
}

// Stores one finished row. The first branch handles the plain case with a single tree operation;
// the loop after it deals with upserts, IGNORE, REPLACE and unique indexes. Affinity, generated
// columns and the column checks are already done when it is called.
Result<Written> write_one(Run& run, Row& row) {
  const TableInfo& table = *run.context.table;
  // The statement's action overrides the one the table declares for its key.
  const Action key_action = run.action != kNoAction ? run.action : unique::table_key_action(table);
  bool unique_index = false;
  for (const IndexInfo& index : table.indexes) unique_index |= index.unique && entries::has_own_tree(table, index);
  // Here a conflict can only arise on the table key and can only end in an error. put_absent can
  // therefore test and store in one step, with no probe beforehand.
  if (run.statement.upserts.empty() && key_action != kIgnore && key_action != kReplace && !unique_index) {
    QV_TRY(WriteParts parts, run.target.parts_for(table.root));
    tree::PagedTree* tree = parts.trees->get_mut(table.root);
    if (!tree) return fail(target::no_tree_error(table));
    BorrowedRow datums(row);
    QV_TRY(bool stored, tree->put_absent(*parts.database, *parts.log, datums.view()));
    // Captured only after the store has succeeded, so a refused row leaves no trace.
    if (stored && run.target.captures(table.root)) run.target.capture({table.root, false, row});
    if (!stored) {
      // The probe runs only on failure, to learn which error to report and which action the key
      // declares. If it finds nothing, a general error for the table key is used.
      QV_TRY(std::optional<Conflict> found, unique::first_conflict(run.context, row, nullptr, {}));
      DbError error = found ? std::move(found->error) : unique::rowid_conflict_error(table);
      const Action declared = found ? found->declared : kNoAction;
      return fail(std::move(error).or_unwind(unwind_of(run.action != kNoAction ? run.action : declared)));
    }
    // A rowid the table did not hold ends each of the row's entries, so no
    // index holds them yet: each goes in as a new key.
    const bool new_entries = target::has_rowid(table);
    for (std::size_t i = 0; i < table.indexes.size(); ++i) {
      if (!entries::has_own_tree(table, table.indexes[i])) continue;
      // A row that does not belong to an index gets no entry there.
      QV_TRY(bool in, entries::belongs(run.context, i, row));
      if (!in) continue;
      QV_TRY(std::vector<OwnedDatum> key, entries::index_key(run.context, i, row));
      QV_TRY_VOID(entries::write_index_entry(run.target, table.indexes[i].root, key,
                                             new_entries ? entries::EntryWrite::PutNew : entries::EntryWrite::Put));
    }
    return Written{Written::Kind::New, {}};
  }
  // The keys named by upsert clauses, in clause order, so that a row colliding on several keys at
  // once meets them in that order.
  const Priority priority = priority_of(table, run.statement);
  // The keys a replacement with delete triggers has cleared: a trigger that
  // puts the key back makes a conflict that is no longer replaced but fails,
  // else each replacement would bring the same row back for ever.
  std::vector<std::pair<bool, std::size_t>> replaced;
  // Each turn settles one conflict, because a new row can collide with several stored ones.
  // Replacing into rows (1, 'x') and (2, 'y') with a unique second column, (1, 'y') first removes
  // one of them, then the other, and the third turn finds no conflict and writes.
  for (;;) {
    QV_TRY(std::optional<Conflict> conflict, unique::first_conflict(run.context, row, nullptr, priority));
    if (!conflict) {
      QV_TRY_VOID(rows::write_row(run.context, nullptr, row));
      return Written{Written::Kind::New, {}};
    }
    // Identifies the key: (true, 0) for the table key, (false, number) for an index.
    const std::pair<bool, std::size_t> which{conflict->table_key, conflict->table_key ? 0 : conflict->index};
    if (std::ranges::find(replaced, which) != replaced.end())
      return fail(std::move(conflict->error).or_unwind(unwind_of(kAbort)));
    // Upsert clauses come before the action, and the first one that matches decides. A conflict no
    // clause matches falls through to the action below.
    for (std::size_t u = 0; u < run.statement.upserts.size(); ++u) {
      if (!matches(table, run.statement.upserts[u].target, *conflict)) continue;
      if (!run.statement.upserts[u].do_update) return Written{Written::Kind::Skipped, {}};
      Result<std::optional<Row>> updated = conflict_update(run, u, *conflict, row);
      if (!updated) return fail(std::move(updated.error()).with_statement_unwind());
      if (!*updated) return Written{Written::Kind::Skipped, {}};
      return Written{Written::Kind::Updated, std::move(**updated)};
    }
    const Action mode = run.action != kNoAction ? run.action : conflict->declared;
    if (mode == kIgnore) return Written{Written::Kind::Skipped, {}};
    if (mode != kReplace) return fail(std::move(conflict->error).or_unwind(unwind_of(mode)));
    QV_TRY(std::optional<Row> victim, target::read_row(run.target, table.root, conflict->key));
    if (!victim) return Written{Written::Kind::Skipped, {}};
    // Recorded only when triggers exist, since without them nothing can put the removed key back
    // between two turns.
    if (!run.statement.replace_triggers.empty()) replaced.push_back(which);
    const trigger::TriggerContext removed = trigger_context(run, &*victim, nullptr);
    QV_TRY(bool skip, trigger::fire_replaced(run.statement.replace_triggers, sql::TriggerTime::Before, run.target,
                                              removed));
    // A trigger that holds on to the old row leaves the conflict standing, so the new row cannot
    // be stored and the statement fails.
    if (skip) return fail(std::move(conflict->error).or_unwind(unwind_of(mode)));
    // Removed as it is after its BEFORE triggers, so its index entries are the ones stored.
    QV_TRY(victim, target::read_row(run.target, table.root, conflict->key));
    if (!victim) return fail(std::move(conflict->error).or_unwind(unwind_of(mode)));
    QV_TRY_VOID(entries::remove_row(run.context, *victim));
    const trigger::TriggerContext gone = trigger_context(run, &*victim, nullptr);
    QV_TRY(bool after_skip,
           trigger::fire_replaced(run.statement.replace_triggers, sql::TriggerTime::After, run.target, gone));
    (void)after_skip;
  }
}

// True for a statement with no triggers as well.
bool only_foreign_key_triggers(const BoundInsert& statement) {
  return std::ranges::all_of(statement.triggers, [](const sql::BoundTrigger& t) { return t.foreign_key; });
}

// Stores nothing itself: it builds each row, hands it to the INSTEAD OF triggers and counts it.
// The compiled form is filled only with what that needs, so there are no declarations to check and
// no upserts.
Result<WriteOutcome> insert_view(const BoundInsert& statement, WriteTarget& target, Params& params,
                                 std::optional<std::vector<Row>> supplied, std::uint32_t depth, Action action) {
  const TableInfo& table = *statement.table;
  std::shared_ptr<const TreeLayout> layout = target::view_layout(table);
  CompiledInsert compiled;
  compiled.layout = layout;
  compiled.space = std::make_unique<RowSpace>(std::vector<sql::SourceId>{statement.target}, layout, true);
  for (std::size_t c = 0; c < statement.columns.size(); ++c) {
    ColumnSource source;
    // A view's row has one slot per column in order, with no rowid slot in front.
    source.slot = c;
    source.kind = statement.columns[c].kind();
    if (const auto* s = std::get_if<InsertValue::Source>(&statement.columns[c].value)) source.position = s->position;
    if (const auto* d = std::get_if<InsertValue::Default>(&statement.columns[c].value)) {
      QV_TRY(source.eval, compiled.space->compile(d->expr, params, target.catalog()));
    }
    // Without a slot, table_row passes the column over.
    if (source.kind == InsertValue::Kind::Generated) source.slot.reset();
    compiled.columns.push_back(std::move(source));
  }
  for (const sql::BoundResultColumn& column : statement.returning) {
    QV_TRY(expr::tree::EvalPtr eval, compiled.space->compile(column.expr, params, target.catalog()));
    compiled.returning.push_back(std::move(eval));
  }
  QV_TRY(std::vector<Row> rows,
         source_rows(statement, *compiled.space, params, target.catalog(), std::move(supplied)));
  WriteOutcome outcome;
  TableKeys keys(target, table);
  std::optional<std::int64_t> cache;
  for (const Row& source : rows) {
    QV_TRY(Row row, new_row(table, compiled, source, cache, keys));
    const trigger::TriggerContext context{&table, layout, depth, action, &params, nullptr, &row, std::nullopt};
    QV_TRY(bool skip, trigger::fire(statement.triggers, sql::TriggerTime::InsteadOf, target, context));
    // A row whose trigger asked to skip is neither counted nor returned.
    if (skip) continue;
    // The count stops at its largest value instead of wrapping to 0.
    outcome.count = outcome.count == UINT64_MAX ? UINT64_MAX : outcome.count + 1;
    if (!compiled.returning.empty()) {
      QV_TRY(Row out, returning_row(compiled.returning, *compiled.space, row));
      for (std::size_t i = 0; i < out.size() && i < statement.returning.size(); ++i) {
        const auto* column = std::get_if<sql::BoundExpr::Column>(&statement.returning[i].expr.node);
        // No affinity has been applied to a view's row, so a REAL column given 3 still holds an
        // integer here; it is returned as 3.0. Only a result that is a bare column is treated this
        // way, not one inside an expression.
        if (column && column->affinity == Affinity::Real && out[i].view().is_integer())
          out[i] = OwnedDatum::real(static_cast<double>(out[i].view().as_integer()));
      }
      QV_TRY_VOID(outcome.returning.add(out, target.catalog()));
    }
  }
  return outcome;
}

}  // namespace

// The outermost entry, at depth 0. It is the place where constraint errors receive the unwind of
// the statement's action.
Result<WriteOutcome> insert(const BoundInsert& statement, WriteTarget& target, Params& params,
                            std::optional<std::vector<Row>> supplied) {
  const Action action = action_of(statement.conflict);
  Result<WriteOutcome> done = insert_at(statement, target, params, std::move(supplied), 0, action);
  if (!done) return fail(map_unwind(std::move(done.error()), action));
  return done;
}

// Serves both the outermost statement and nested ones. The source rows are worked out in full
// before the first is written.
Result<WriteOutcome> insert_at(const BoundInsert& statement, WriteTarget& target, Params& params,
                               std::optional<std::vector<Row>> supplied, std::uint32_t depth, Action action) {
  const TableInfo& table = *statement.table;
  // Set by the outermost statement only, so a nested insert does not change the setting its caller
  // runs under.
  if (depth == 0) {
    const auto* values = std::get_if<sql::BoundInsertSource::Rows>(&statement.source.value);
    // Holds for a VALUES source alone. When rows are supplied, their number counts rather than the
    // length of the list.
    const bool one_row = values && (supplied ? supplied->size() == 1 : values->rows.size() == 1);
    target.set_immediate_key_checks(one_row && only_foreign_key_triggers(statement));
  }
  if (table.kind == sql::TableKind::View)
    return insert_view(statement, target, params, std::move(supplied), depth, action);
  QV_TRY(std::shared_ptr<const TreeLayout> layout, target::table_layout(target, table));
  QV_TRY(CompiledInsert compiled, compile_insert(statement, layout, target, params));
  QV_TRY(std::vector<Row> rows,
         source_rows(statement, *compiled.space, params, target.catalog(), std::move(supplied)));
  return insert_rows(statement, target, params, rows, depth, action, compiled);
}

// Reads its rows from a reader, one before each write, instead of collecting them first.
Result<WriteOutcome> insert_at_from(const BoundInsert& statement, WriteTarget& target, Params& params,
                                    SourceRows& rows, std::uint32_t depth, Action action) {
  // The number of rows is not known before the reader is drained, so the one-row case cannot be
  // claimed.
  if (depth == 0) target.set_immediate_key_checks(false);
  QV_TRY(std::shared_ptr<const TreeLayout> layout, target::table_layout(target, *statement.table));
  QV_TRY(CompiledInsert compiled, compile_insert(statement, layout, target, params));
  return insert_rows(statement, target, params, rows, depth, action, compiled);
}

// The list is const, so values are copied and the caller keeps its rows.
Result<WriteOutcome> insert_rows(const BoundInsert& statement, WriteTarget& target, Params& params,
                                 const std::vector<Row>& rows, std::uint32_t depth, Action action,
                                 const CompiledInsert& compiled) {
  ListedRows listed(rows);
  return insert_rows(statement, target, params, listed, depth, action, compiled);
}

namespace {

// Rows the caller gives up, read front to back once.
class TakenRows {
 public:
  explicit TakenRows(std::span<Row> rows) : rows_(rows) {}
  // A null pointer marks the end. The pointer is to a mutable row, which is what selects the
  // moving overload of source_value.
  Result<Row*> next() { return at_ < rows_.size() ? &rows_[at_++] : nullptr; }

 private:
  std::span<Row> rows_;
  std::size_t at_ = 0;
};

// The rows' writes, over a reader whose rows are kept (const) or given up.
template <class Reader>
Result<WriteOutcome> insert_each(const BoundInsert& statement, WriteTarget& target, Params& params, Reader& rows,
                                 std::uint32_t depth, Action action, const CompiledInsert& compiled) {
  const TableInfo& table = *statement.table;
  const std::shared_ptr<const TreeLayout>& layout = compiled.layout;
  // The context borrows the layout, row space and declarations from the compiled form, so that
  // form must stay in place until the last row is written.
  Run run{statement, target, params, depth, action, compiled,
          TableContext{&table, layout, &target, compiled.space.get(), &compiled.declarations}};
  WriteOutcome outcome;
  TableKeys keys(target, table);
  // Empty at first for a table without AUTOINCREMENT; allocating the first automatic rowid can
  // then no longer rely on a remembered value.
  std::optional<std::int64_t> cache;
  // AUTOINCREMENT: the larger of the table's largest rowid and its sequence.
  sequence::Found sequence_row;
  std::int64_t running = 0;
  // With a largest rowid of 7 and a stored sequence of 12, both the cache and the running maximum
  // start at 12.
  if (table.autoincrement) {
    QV_TRY(std::int64_t largest, target::largest_rowid(target, table.root));
    QV_TRY(sequence_row, sequence::read(target, statement.sequence_root, table.name, largest));
    cache = sequence_row.largest;
    running = sequence_row.largest;
  }
  // Worked out once per statement, because the rows it applies to need their RETURNING list
  // compiled again.
  const bool reads_last_rowid = std::ranges::any_of(
      statement.returning, [](const sql::BoundResultColumn& c) { return calls_last_insert_rowid(c.expr); });
  const bool ordinary_triggers = !only_foreign_key_triggers(statement);
  // last_insert_rowid() in this statement's triggers: the last row it wrote.
  std::optional<std::int64_t> inserted;
  // Reads the last rowid at the moment of the call. The BEFORE triggers of a row therefore see the
  // rowid of the row inserted before it, and its AFTER triggers see its own.
  auto triggered = [&](const Row* old_row, const Row* new_row) {
    trigger::TriggerContext context = trigger_context(run, old_row, new_row);
    context.last_insert_rowid = inserted;
    return context;
  };
  while (true) {
    QV_TRY(auto* next, rows.next());
    if (!next) break;
    auto& source = *next;
    // Restored whenever the row is not inserted, so its automatic rowid is free for the next one.
    // With AUTOINCREMENT it is not restored, and the number stays used.
    const std::optional<std::int64_t> remembered = cache;
    QV_TRY(Row row, table_row(table, compiled, source, cache, keys));
    if (!statement.triggers.empty()) {
      // BEFORE triggers should see converted values; fill_row does the same only after them.
      compiled.declarations.apply_affinity(row);
      // Read a second time from a source row whose other values may have been moved out. This
      // works because mark_sole_sources never marks the rowid's position.
      QV_TRY(OwnedDatum given, given_rowid(compiled, source));
      const bool automatic = given.view().is_null();
      const trigger::TriggerContext context = triggered(nullptr, &row);
      QV_TRY(bool skip, trigger::fire_before_insert(statement.triggers, target, context, automatic));
      if (skip) {
        if (!table.autoincrement) cache = remembered;
        continue;
      }
      // The rowid chosen earlier may have been taken by a trigger's own insert, so an automatic
      // one is chosen again. A rowid the row gave itself is kept.
      if (automatic && ordinary_triggers && target::has_rowid(table)) {
        // The BEFORE triggers may have written this table.
        if (table.autoincrement) {
          // A trigger's insert may have created the sequence row in the meantime. Its key is
          // picked up so that the write at the end goes to that row and does not add a second.
          if (!sequence_row.key) {
            QV_TRY(sequence::Found again, sequence::read(target, statement.sequence_root, table.name, 0));
            sequence_row.key = again.key;
          }
          QV_TRY(std::int64_t largest, target::largest_rowid(target, table.root));
          cache = std::max(largest, sequence_row.largest);
        } else {
          // Makes allocate_rowid work without the remembered value, which the triggers may have
          // made too small.
          cache.reset();
        }
        QV_TRY(std::int64_t rowid, allocate_rowid(cache, keys, table.autoincrement));
        row[0] = OwnedDatum::integer(rowid);
      }
    }
    // Done before the checks, so a rowid used by a row that is skipped below still raises the
    // sequence.
    if (table.autoincrement && target::has_rowid(table) && row[0].view().is_integer())
      running = std::max(running, row[0].view().as_integer());
    // Follows the triggers because the rowid may have changed, and generated columns may read it.
    QV_TRY_VOID(fill_row(compiled, row));
    QV_TRY(rows::Verdict verdict, rows::check_columns(run.context, row, action));
    if (verdict == rows::Verdict::Skip) {
      if (!table.autoincrement) cache = remembered;
      continue;
    }
    QV_TRY_VOID(compiled.declarations.types_are_met(table, row));
    // The last argument is true only for IGNORE, where a row that does not pass is skipped and the
    // statement goes on.
    QV_TRY(bool passes, compiled.declarations.checks_are_met(*compiled.space, row, action == kIgnore));
    if (!passes) {
      if (!table.autoincrement) cache = remembered;
      continue;
    }
    QV_TRY(Written written, write_one(run, row));
    if (written.kind == Written::Kind::Skipped) {
      if (!table.autoincrement) cache = remembered;
      continue;
    }
    const bool fresh = written.kind == Written::Kind::New;
    const Row& stored = fresh ? row : written.row;
    // Only a row stored as new moves the last rowid; one that became a DO UPDATE leaves it as it
    // was.
    if (fresh && target::has_rowid(table) && row[0].view().is_integer()) {
      const std::int64_t rowid = row[0].view().as_integer();
      outcome.last_rowid = rowid;
      inserted = rowid;
      // Nested inserts record their rowid in their own outcome but leave the connection's value
      // alone.
      if (depth == 0) target.set_last_insert_rowid(rowid);
      running = std::max(running, rowid);
    } else if (!fresh && !table.autoincrement) {
      // The update did not use the rowid allocated for the new row, so it goes back to the cache.
      cache = remembered;
    }
    // Worked out before the AFTER triggers fire, so RETURNING shows the row as it was written, not
    // what those triggers make of it.
    std::optional<Row> returned;
    if (!compiled.returning.empty()) {
      if (fresh && reads_last_rowid && target::has_rowid(table) && row[0].view().is_integer()) {
        // last_insert_rowid() in RETURNING answers the rowid just written.
        Params copy = params.with_last_insert_rowid(row[0].view().as_integer());
        Row out;
        for (const sql::BoundResultColumn& column : statement.returning) {
          QV_TRY(expr::tree::EvalPtr eval, compiled.space->compile(column.expr, copy, target.catalog()));
          QV_TRY(OwnedDatum value, compiled.space->evaluate_on(*eval, stored));
          out.push_back(std::move(value));
        }
        returned = std::move(out);
      } else {
        QV_TRY(Row out, returning_row(compiled.returning, *compiled.space, stored));
        returned = std::move(out);
      }
    }
    // For an updated row, conflict_update has already fired the clause's own triggers.
    if (fresh && !statement.triggers.empty()) {
      const trigger::TriggerContext context = triggered(nullptr, &row);
      QV_TRY(bool ignored, trigger::fire(statement.triggers, sql::TriggerTime::After, target, context));
      (void)ignored;
    }
    // A row an AFTER trigger's RAISE(IGNORE) stopped is written: it counts,
    // is captured and keeps its RETURNING row.
    outcome.count = outcome.count == UINT64_MAX ? UINT64_MAX : outcome.count + 1;
    // Rows written inside triggers add 0 to the change counter.
    target.add_changes(depth == 0 ? 1 : 0);
    if (returned) QV_TRY_VOID(outcome.returning.add(*returned, target.catalog()));
  }
  // Written once, after the last row. It happens when the table has no sequence row yet, even if
  // nothing was inserted, or when the maximum grew; a statement that used only smaller rowids
  // writes nothing.
  if (table.autoincrement && (!sequence_row.key || running > sequence_row.largest))
    QV_TRY_VOID(sequence::write(target, statement.sequence_root, table.name, sequence_row.key, running));
  return outcome;
}

}  // namespace

Result<WriteOutcome> insert_rows(const BoundInsert& statement, WriteTarget& target, Params& params,
                                 SourceRows& rows, std::uint32_t depth, Action action,
                                 const CompiledInsert& compiled) {
  return insert_each(statement, target, params, rows, depth, action, compiled);
}

// The caller must not read the rows afterwards, even if the insert fails partway: values of the
// rows already reached may have been moved out.
Result<WriteOutcome> insert_taken_rows(const BoundInsert& statement, WriteTarget& target, Params& params,
                                       std::span<Row> rows, std::uint32_t depth, Action action,
                                       const CompiledInsert& compiled) {
  TakenRows taken(rows);
  return insert_each(statement, target, params, taken, depth, action, compiled);
}

}  // namespace insert
}  // namespace qv::exec::dml
