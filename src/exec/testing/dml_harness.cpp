/*
 * Binds a statement's text and runs it against trees built from CREATE statements, taking the
 * engine's place around the write code. exec marks the undo log, gathers the source rows or target
 * keys, and hands them with the harness itself to the insert, update or delete code. It then
 * returns the rows and change count, or rolls the log back to the mark if the failure calls for
 * it. Table and index writes share one log, so a single backward walk undoes both.
 */
#include "exec/testing/dml_harness.h"

#include <algorithm>
#include <limits>

#include "base/limits.h"
#include "catalog/testing/schema_fixture.h"
#include "exec/write/bulk.h"
#include "exec/write/keys.h"
#include "exec/write/write.h"
#include "sql/binder.h"
#include "sql/parser.h"
#include "sql/plan/foreign_key_plan.h"
#include "sql/rewrite/correlated_in.h"
#include "tree/leaf/read.h"

namespace qv::exec::testing {
namespace {

OwnedRow own(std::span<const Datum> datums) {
  OwnedRow out;
  for (const Datum& d : datums) out.push_back(OwnedDatum::from_datum(d));
  return out;
}

// The schema with the foreign-key enforcement triggers the engine plans when it loads one.
CatalogSnapshot with_foreign_key_plans(const CatalogSnapshot& loaded) {
  // Tables are shared as const, so each is copied, planned and wrapped anew. plan_schema gets all
  // tables of one database together, since a foreign key ties two of them.
  std::vector<DatabaseCatalog> databases;
  for (const DatabaseCatalog& database : loaded.databases()) {
    std::vector<sql::TableInfo> tables;
    for (const sql::TableHandle& t : database.tables) tables.push_back(*t);
    sql::foreign_key::plan_schema(tables, database.name, Limits());
    DatabaseCatalog planned;
    planned.name = database.name;
    planned.schema_cookie = database.schema_cookie;
    for (sql::TableInfo& t : tables) planned.tables.push_back(std::make_shared<const sql::TableInfo>(std::move(t)));
    databases.push_back(std::move(planned));
  }
  return CatalogSnapshot(std::move(databases), loaded.eponymous(), loaded.handle());
}

// b must not be negative, or the subtraction itself would overflow; the callers pass an unsigned
// count and 1.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

}  // namespace

// The encoded bytes are dropped; encoding serves only to fail the write when a record cannot be
// encoded. Each success returns a number eight above the last.
Result<std::uint64_t> UndoLog::log(const wal::Record& record) {
  ByteVec bytes;
  QV_TRY_VOID(record.encode(bytes));
  next_ += 8;
  return next_;
}

// An entry without an old row means the key was absent before, and restore will delete it. Nothing
// is recorded during a rollback, since the restoring writes pass this same log and would otherwise
// grow the list being emptied.
Result<void> UndoLog::undo(std::uint64_t tree, std::span<const Datum> key, std::optional<OwnedRow> old_row) {
  if (restoring_) return {};
  entries_.push_back(Entry{tree, own(key), std::move(old_row), nullptr});
  return {};
}

// The old row is read out of the page image at once, so the entry keeps the row and not the image.
// A failed read returns before an entry is added.
Result<void> UndoLog::undo_from_page(std::uint64_t tree, std::span<const Datum> key, tree::SharedImage image,
                                     std::uint32_t kind, std::uint32_t index) {
  if (restoring_) return {};
  QV_TRY(OwnedRow row, tree::leaf::row_from_page(*image, kind, index));
  entries_.push_back(Entry{tree, own(key), std::move(row), nullptr});
  return {};
}

Result<void> UndoLog::undo_removed(std::uint64_t tree, const tree::RemovedRows& rows) {
  if (restoring_ || rows.empty()) return {};
  entries_.push_back(Entry{tree, {}, std::nullopt, std::make_unique<tree::RemovedRows>(rows)});
  return {};
}

// An entry takes one of three forms, tested in this order: removed rows, put back last to first;
// one old row, put over whatever stands there now; or neither, which means the key is new and is
// deleted.
Result<void> UndoLog::restore(const Entry& entry, pool::Database& db, tree::PagedTree& tree) {
  if (entry.removed) {
    std::vector<Datum> row;
    for (std::size_t i = entry.removed->size(); i-- > 0;) {
      QV_TRY_VOID(entry.removed->row_values(i, row));
      QV_TRY(bool stored, tree.put(db, *this, row));
      (void)stored;
    }
  } else if (entry.old_row) {
    const std::vector<Datum> row = tree::datum::borrow_row(*entry.old_row);
    QV_TRY(bool stored, tree.put(db, *this, row));
    (void)stored;
  } else {
    const std::vector<Datum> key = tree::datum::borrow_row(entry.key);
    QV_TRY(std::optional<OwnedRow> old, tree.delete_key(db, *this, key));
    (void)old;
  }
  return {};
}

// The newest entry must go first. Inserting a key and then updating it leaves an entry without a
// row, then one with the inserted row; undone from the back, that row is put back and then
// deleted. From the front, the delete would come first and the row would remain.
Result<void> UndoLog::roll_back_to(std::size_t mark, pool::Database& db,
                                   const std::map<std::uint64_t, tree::PagedTree*>& trees) {
  restoring_ = true;
  // Lowers the flag on a failing return too; left up, it would make the log ignore later writes.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{restoring_};
  while (entries_.size() > mark) {
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    const auto it = trees.find(entry.tree);
    if (it == trees.end()) continue;
    QV_TRY_VOID(restore(entry, db, *it->second));
  }
  return {};
}

DmlHarness::DmlHarness(const std::vector<std::string>& creates, std::uint32_t page_size)
    : fixture_(page_size), schema_(with_foreign_key_plans(qv::testing::catalog_from_sql(creates))) {
  catalog_.pool = &fixture_.db->pool();
  // Every index has a tree: reads walk partial and expression indexes too,
  // so their entries as the writes keep them are what seeks find.
  build_trees(catalog_, fixture_, schema_, [](const sql::TableInfo&, const sql::IndexInfo&) { return true; });
}

tree::PagedTree* DmlHarness::get_mut(std::uint32_t tree_id) {
  return catalog_.tree(tree_id);
}

// The pointers are borrowed from catalog_.entries, so the map is built when a rollback needs it
// and not kept.
std::map<std::uint64_t, tree::PagedTree*> DmlHarness::all_trees() {
  std::map<std::uint64_t, tree::PagedTree*> out;
  for (auto& [id, entry] : catalog_.entries) out[id] = entry.tree.get();
  return out;
}

// The id is ignored: all trees write through the same database and log, so one mark covers the
// whole statement.
Result<dml::WriteParts> DmlHarness::parts_for(std::uint32_t) {
  return dml::WriteParts{fixture_.db.get(), this, &log_};
}

void DmlHarness::add_changes(std::uint32_t count) {
  changes_ = saturating_add(changes_, count);
  total_ = saturating_add(total_, 1);
}

// True means the check is put off to the end of the statement, where exec fails if one is left.
// False is answered only for a top-level check while immediate_ is set, and records nothing. An
// identity is noted once however often it comes.
bool DmlHarness::defer_key_check(std::string_view identity, bool top_level) {
  if (top_level && immediate_) return false;
  if (std::ranges::find(deferred_checks, identity) == deferred_checks.end()) deferred_checks.emplace_back(identity);
  return true;
}

Result<std::vector<OwnedRow>> DmlHarness::tree_rows(std::uint32_t root) {
  tree::PagedTree* tree = get_mut(root);
  if (!tree) return std::vector<OwnedRow>();
  return tree->rows(fixture_.db->pool());
}

// Only the first statement in the text is parsed. The binder's switches must be set before
// bind_statement, and the correlated IN rewrite works on the finished binding.
Result<sql::BoundStatement> DmlHarness::bind(std::string_view text) {
  auto parsed = sql::parser::parse_next_statement(text, 0, Limits());
  if (!parsed) return fail(std::move(parsed.error()).to_db_error());
  sql::Binder binder(schema_, parsed->ast, sql::default_authorizer());
  binder.sql = std::string(text);
  binder.foreign_keys = foreign_keys_;
  binder.recursive_triggers = recursive_triggers_;
  auto bound_or = binder.bind_statement(parsed->statement);
  if (!bound_or) return fail(std::move(bound_or.error()).to_db_error());
  sql::BoundStatement bound = std::move(*bound_or);
  sql::correlated_in::lower(bound);
  return bound;
}

// Swaps in an equal layout at a new address, while holders of the old one keep it alive. The root
// must have an entry, or at() throws.
void DmlHarness::renew_layout(std::uint32_t root) {
  TestCatalog::Entry& entry = catalog_.entries.at(root);
  entry.layout = std::make_shared<const TreeLayout>(*entry.layout);
}

// An empty result means the bulk path does not apply and no row was written; exec then runs the
// ordinary insert. If the source was already read by then, rows carries it back so that it is not
// evaluated twice: 1023 rows go back this way, 1024 are loaded in bulk.
Result<std::optional<dml::WriteOutcome>> DmlHarness::bulk_insert(const sql::BoundInsert& insert,
                                                                  std::optional<std::vector<OwnedRow>>& rows) {
  namespace bulk = dml::insert::bulk;
  const sql::TableInfo& table = *insert.table;
  if (!bulk::bulk_shape_with(insert, true) || bulk::has_unique_index(table)) return std::optional<dml::WriteOutcome>();
  QV_TRY(bool ready, bulk::bulk_target_ready(insert, *this));
  if (!ready) return std::optional<dml::WriteOutcome>();
  QV_TRY(std::shared_ptr<const TreeLayout> layout, dml::target::table_layout(*this, table));
  QV_TRY(dml::insert::CompiledInsert compiled, dml::insert::compile_insert(insert, layout, *this, params_));
  QV_TRY(std::vector<OwnedRow> source, dml::insert::source_rows(insert, *compiled.space, params_, catalog_, rows));
  if (source.size() < 1024) {
    rows = std::move(source);
    return std::optional<dml::WriteOutcome>();
  }
  ++bulk_runs_;
  bulk::Building building = bulk::Building::start(table);
  for (const OwnedRow& row : source) QV_TRY_VOID(building.add(insert, compiled, *this, row));
  // The engine's part: the trees written from the collected rows, in rowid order.
  const dml::TableContext context{&table, layout, this, compiled.space.get(), &compiled.declarations};
  // Positions are sorted, not the rows, because the last rowid below follows source order. Rowids
  // 30, 10, 20 give the order 1, 2, 0 when sorted, yet last_insert_rowid_ ends as 20.
  std::vector<std::size_t> order(building.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (building.keys.hashed())
    std::ranges::sort(order, {}, [&](std::size_t i) { return building.rows[i][0].view().as_integer(); });
  tree::PagedTree* tree = get_mut(table.root);
  for (std::size_t i : order) {
    const std::vector<Datum> datums = tree::datum::borrow_row(building.rows[i]);
    QV_TRY(bool stored, tree->put(*fixture_.db, log_, datums));
    (void)stored;
  }
  for (std::size_t p = 0; p < table.indexes.size(); ++p) {
    const sql::IndexInfo& index = table.indexes[p];
    if (!dml::entries::has_own_tree(table, index)) continue;
    std::vector<std::vector<OwnedDatum>> keys;
    // Keys already worked out while the rows were collected are taken over by index position;
    // other indexes have theirs computed from the collected rows.
    const auto computed = std::ranges::find(building.computed, p, [](const auto& c) { return c.first; });
    if (computed != building.computed.end()) {
      keys = std::move(computed->second);
    } else {
      for (const OwnedRow& row : building.rows) {
        QV_TRY(std::vector<OwnedDatum> key, dml::entries::index_key(context, p, row));
        keys.push_back(std::move(key));
      }
    }
    for (const auto& key : keys) QV_TRY_VOID(dml::entries::write_index_entry(*this, index.root, key, dml::entries::EntryWrite::Put));
  }
  dml::WriteOutcome outcome;
  for (const OwnedRow& row : building.rows) {
    add_changes(1);
    ++outcome.count;
    last_insert_rowid_ = row[0].view().as_integer();
  }
  return std::optional<dml::WriteOutcome>(std::move(outcome));
}

Result<DmlHarness::Output> DmlHarness::exec(std::string_view text) {
  changes.clear();
  // The pragmas the scripts set: the binder then binds foreign-key
  // enforcement, or names a trigger firing inside its own program.
  if (text.starts_with("PRAGMA foreign_keys")) {
    foreign_keys_ = text.ends_with("ON") || text.ends_with("1");
    return Output{};
  }
  if (text.starts_with("PRAGMA recursive_triggers")) {
    recursive_triggers_ = text.ends_with("ON") || text.ends_with("1");
    return Output{};
  }
  QV_TRY(sql::BoundStatement bound, bind(text));
  params_.context.last_insert_rowid = last_insert_rowid_.value_or(0);
  changes_ = 0;
  deferred_checks.clear();
  // Taken before the first write, so a rollback leaves the entries of earlier statements alone.
  const std::size_t mark = log_.mark();
  Result<dml::WriteOutcome> done = fail(DbError::with_text(code::kError, "not a statement this harness runs"));
  if (const sql::BoundSelect* select = bound.select()) {
    QV_TRY(std::vector<OwnedRow> rows, dml::keys::run_select(*select, *this, params_));
    return Output{std::move(rows), 0};
  }
  if (const sql::BoundInsert* insert = bound.insert()) {
    std::optional<std::vector<OwnedRow>> rows;
    // The query is read to its end before a row goes in, so a table inserted into itself does not
    // meet its own new rows.
    if (const auto* s = std::get_if<sql::BoundInsertSource::Select>(&insert->source.value)) {
      Result<std::vector<OwnedRow>> selected = dml::keys::run_select(*s->select, *this, params_);
      if (!selected) return fail(std::move(selected.error()));
      rows = std::move(*selected);
    }
    Result<std::optional<dml::WriteOutcome>> bulk = bulk_insert(*insert, rows);
    if (!bulk) {
      done = fail(std::move(bulk.error()));
    } else if (*bulk) {
      done = std::move(**bulk);
    } else {
      done = dml::insert::insert(*insert, *this, params_, std::move(rows));
    }
  } else if (const sql::BoundUpdate* update = bound.update()) {
    // The keys are collected before the first row changes, so a row that the update moves is not
    // found and updated again.
    std::vector<OwnedRow> keys;
    if (update->table->kind == sql::TableKind::View) {
      QV_TRY(keys, dml::keys::run_select(*update->select, *this, params_));
    } else {
      QV_TRY(std::shared_ptr<const TreeLayout> layout, dml::target::table_layout(*this, *update->table));
      // UPDATE ... FROM computes its SET values in the join, one row kept per target.
      std::vector<sql::BoundExpr> values;
      if (!update->from.empty())
        for (const sql::BoundAssignment& a : update->assignments) values.push_back(a.value);
      QV_TRY(sql::BoundSelect query,
             dml::keys::keys_query_joined(update->table, update->target, update->filter, update->limit,
                                          update->offset, *layout, update->from, values));
      // With a LIMIT the order decides which rows are hit, so it must be set before the query
      // runs.
      query.order_by = update->order_by;
      dml::keys::hint_target(query, update->index_hint, update->index_exprs);
      QV_TRY(keys, dml::keys::run_select(query, *this, params_));
      if (!update->from.empty()) keys = dml::keys::one_row_per_target(std::move(keys), values.size());
    }
    done = dml::update::update(*update, *this, params_, keys);
  } else if (const sql::BoundDelete* del = bound.del()) {
    std::vector<OwnedRow> keys;
    if (del->table->kind == sql::TableKind::View) {
      QV_TRY(keys, dml::keys::run_select(*del->select, *this, params_));
    } else {
      QV_TRY(std::shared_ptr<const TreeLayout> layout, dml::target::table_layout(*this, *del->table));
      QV_TRY(sql::BoundSelect query,
             dml::keys::keys_query(del->table, del->target, del->filter, del->limit, del->offset, *layout));
      query.order_by = del->order_by;
      dml::keys::hint_target(query, del->index_hint, del->index_exprs);
      QV_TRY(keys, dml::keys::run_select(query, *this, params_));
    }
    done = dml::deletion::delete_rows(*del, *this, params_, keys);
  } else {
    return fail(std::move(done.error()));
  }
  // The engine counts the foreign-key violations left at the end of the
  // statement; the harness takes every deferred check as one still standing.
  if (done && !deferred_checks.empty())
    done = fail(DbError::with_text(code::kConstraintForeignkey, "FOREIGN KEY constraint failed"));
  // A statement that left a deferred check arrives here as well, so its rows are kept or undone by
  // the same rule as for other failures.
  if (!done) {
    // FAIL keeps the statement's rows so far; the others undo the statement
    // (a session without a transaction of its own rolls back only that).
    if (done.error().unwind() != UnwindKind::Fail) QV_TRY_VOID(log_.roll_back_to(mark, *fixture_.db, all_trees()));
    return fail(std::move(done.error()));
  }
  last_outcome = *done;
  QV_TRY(RowSet returned, done->returning.take_all());
  return Output{std::move(returned), changes_};
}

}  // namespace qv::exec::testing
