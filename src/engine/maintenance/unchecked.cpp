/*
 * Makes single direct changes to pages, catalog rows and index entries, each run through
 * as_statement. Names are looked up first, so an unknown name fails before any statement is begun.
 * The changes themselves go through the batch's writing transaction and its log. Committing or
 * undoing them is left to as_statement.
 */
#include "engine/maintenance/unchecked.h"

#include <string>

#include "engine/errors.h"
#include "engine/maintenance/state_access.h"
#include "engine/wal_log.h"

namespace qv::engine::maintenance {
namespace {

// Runs the change as one write statement: a failure undoes it (the whole
// implicit transaction outside an explicit one); outside an explicit
// transaction its success commits.
template <class Change>
auto as_statement(DatabaseState& db, Change change) -> decltype(change()) {
  // The mark is where a failed change is undone to. The depth is raised while the change runs and
  // read after it is lowered again, so a statement nested in another one, or in an explicit batch,
  // leaves the commit to its surroundings.
  QV_TRY(std::string mark, db.mark_statement());
  ++db.batch().access_depth;
  auto done = change();
  --db.batch().access_depth;
  const bool outermost = db.batch().access_depth == 0 && !db.in_explicit_batch();
  if (!done) {
    // The error is moved out first, so the caller gets the change's own failure and not one from
    // the undo. If undoing to the mark fails, the whole batch is rolled back.
    DbError error = std::move(done.error());
    if (outermost || !db.undo_to_mark(mark)) (void)db.rollback_batch();
    else (void)db.release_mark(mark);
    return fail(std::move(error));
  }
  QV_TRY_VOID(db.release_mark(mark));
  if (outermost) QV_TRY_VOID(db.commit_batch());
  return done;
}

// The first catalog row of any kind whose name matches in any letter case.
const std::pair<std::int64_t, paged::SchemaEntry>* catalog_row(DatabaseState& db, std::string_view name) {
  const std::string folded = sql::fold_name(name);
  for (const auto& row : db.schema_entries())
    if (sql::fold_name(row.second.name) == folded) return &row;
  return nullptr;
}

DbError no_such_table(std::string_view name) { return misuse_error("no such table: " + std::string(name)); }

}  // namespace

Result<std::uint64_t> strand_a_page_unchecked(DatabaseState& db) {
  return as_statement(db, [&]() -> Result<std::uint64_t> {
    QV_TRY(txn::Transaction * txn, db.writing());
    WalLog log(*txn);
    QV_TRY(std::uint64_t page, db.database().allocate(1));
    // The page is logged but given to no tree, so the accounting finds it allocated without an
    // owner.
    QV_TRY(std::uint64_t lsn, log.log_body(wal::PageWritten{page}));
    (void)lsn;
    return page;
  });
}

Result<void> free_root_page_unchecked(DatabaseState& db, std::string_view name) {
  const auto* row = catalog_row(db, name);
  if (!row) return fail(no_such_table(name));
  const std::uint64_t root = row->second.root;
  return as_statement(db, [&]() -> Result<void> {
    QV_TRY(txn::Transaction * txn, db.writing());
    WalLog log(*txn);
    // The root alone is freed, and the row and the tree's other pages stay as they are. The
    // accounting then meets a page that a tree uses and the free map calls free.
    QV_TRY(std::uint64_t lsn, log.log_body(wal::PageFreed{root}));
    (void)lsn;
    return db.database().release(root, 1);
  });
}

Result<void> point_table_at_unchecked(DatabaseState& db, std::string_view name, std::string_view other) {
  const auto* target = catalog_row(db, other);
  if (!target) return fail(no_such_table(other));
  const auto* row = catalog_row(db, name);
  if (!row) return fail(no_such_table(name));
  const std::int64_t id = row->first;
  // A copy of the row keeps its own name and id and takes over where the other tree lies and its
  // counts.
  paged::SchemaEntry changed = row->second;
  changed.root = target->second.root;
  changed.first_leaf = target->second.first_leaf;
  changed.leaf_count = target->second.leaf_count;
  changed.row_count = target->second.row_count;
  return as_statement(db, [&]() -> Result<void> {
    QV_TRY_VOID(replace_catalog_entry(db, id, changed));
    return db.load_schemas();
  });
}

Result<void> write_index_entry_unchecked(DatabaseState& db, std::string_view index, const std::vector<Value>& values,
                                         bool put) {
  const std::string folded = sql::fold_name(index);
  std::optional<std::uint32_t> root;
  for (const DatabaseCatalog& database : db.catalog()->databases())
    for (const sql::TableHandle& table : database.tables)
      for (const sql::IndexInfo& i : table->indexes)
        if (!root && i.folded == folded && i.origin != sql::IndexOrigin::Module) root = i.root;
  if (!root) return fail(misuse_error("no such index: " + std::string(index)));
  tree::OwnedRow owned;
  for (const Value& v : values) owned.push_back(tree::OwnedDatum::from(v));
  // These values borrow from the owned row, which must outlive the statement below.
  const std::vector<tree::Datum> entry = tree::datum::borrow_row(owned);
  return as_statement(db, [&]() -> Result<void> {
    tree::PagedTree* tree = db.open_tree(*root);
    if (!tree || *root == 0) return fail(misuse_error("the index has no tree"));
    QV_TRY(txn::Transaction * txn, db.writing());
    WalLog log(*txn);
    if (put) {
      QV_TRY(bool added, tree->put(db.database(), log, entry));
      (void)added;
    } else {
      // Deleting an entry that is not there is no failure: what the call removed is dropped.
      QV_TRY(std::optional<tree::OwnedRow> gone, tree->delete_key(db.database(), log, entry));
      (void)gone;
    }
    return {};
  });
}

}  // namespace qv::engine::maintenance
