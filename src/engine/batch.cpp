// Batches: the running transaction, statement marks, commit and undo.
#include <string>

#include "engine/errors.h"
#include "engine/foreign_keys.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "engine/wal_log.h"
#include "wal/checkpoint_images.h"

namespace qv::engine {
Result<void> ImportedDatabase::refuse_if_closed() const {
  if (!closed_) return {};
  return fail(misuse_error("a commit of this database could not be made durable; close and reopen it"));
}

Result<txn::Transaction*> ImportedDatabase::writing() {
  QV_TRY_VOID(refuse_if_closed());
  if (!batch_.txn) {
    QV_TRY(txn::Transaction t, storage_->begin(true));
    batch_.txn.emplace(std::move(t));
  }
  return &*batch_.txn;
}

Result<void> ImportedDatabase::begin_batch() {
  if (batch_.explicit_batch) return fail(engine_error("cannot start a transaction within a transaction"));
  QV_TRY(txn::Transaction * txn, writing());
  (void)txn;
  batch_.explicit_batch = true;
  return {};
}

Result<void> ImportedDatabase::commit_batch() {
  if (!batch_.txn) {
    batch_.explicit_batch = false;
    return {};
  }
  // Checks of deferred foreign keys: a violation keeps an explicit batch
  // open (as SQLite's COMMIT does) and undoes an implicit one.
  if (auto settled = foreign_keys::settle_commit(*this); !settled) {
    if (!batch_.explicit_batch) (void)rollback_batch();
    return settled;
  }
  // The modules write what they hold into their shadow tables.
  if (auto written = vtab::before_commit(*this); !written) {
    if (!batch_.explicit_batch) (void)rollback_batch();
    return written;
  }
  txn::Transaction& txn = *batch_.txn;
  if (auto released = release_dropped_trees(txn); !released) {
    // Pages already given back cannot be taken back by an undo: nothing may
    // run until the file is opened again, and its open settles the free map.
    closed_ = true;
    return released;
  }
  Result<std::uint64_t> committed = txn.commit();
  if (!committed) {
    if (txn.finished()) {
      // The log may or may not hold the commit: nothing can follow it.
      closed_ = true;
      batch_.txn.reset();
      batch_.explicit_batch = false;
      return fail(std::move(committed.error()));
    }
    // The log refused the commit record: the batch is undone as ROLLBACK
    // undoes it, so no change of a failed commit stays.
    DbError error = std::move(committed.error());
    (void)rollback_batch();
    return fail(std::move(error));
  }
  batch_.txn.reset();
  batch_.explicit_batch = false;
  batch_.catalog_written = false;
  dropped_.clear();
  if (!memory_ && storage_->wal().next_lsn() - folded_at_ > fold_after_bytes_) {
    QV_TRY_VOID(checkpoint());
  }
  return {};
}

Result<void> ImportedDatabase::rollback_batch() {
  batch_.explicit_batch = false;
  batch_.deferred_checks.clear();
  if (!batch_.txn) return {};
  txn::Transaction& txn = *batch_.txn;
  TreeRestore restore(database(), txn, [this](std::uint64_t id) { return tree_for_undo(id); });
  Result<void> undone = txn.rollback(restore);
  // Changes that could not be undone must never be read as committed ones.
  if (!undone) closed_ = true;
  batch_.txn.reset();
  const bool reload = batch_.catalog_written;
  batch_.catalog_written = false;
  if (reload) QV_TRY_VOID(reload_catalog());
  // Trees the batch made and the undo unnamed: the next open gives their pages back.
  dropped_.clear();
  vtab::after_rollback(*this);
  return undone;
}

Result<std::string> ImportedDatabase::mark_statement() {
  QV_TRY(txn::Transaction * txn, writing());
  std::string mark = "\x01statement " + std::to_string(batch_.next_mark++);
  txn->savepoint(mark);
  return mark;
}

Result<void> ImportedDatabase::undo_to_mark(const std::string& mark) {
  if (!batch_.txn) return {};
  txn::Transaction& txn = *batch_.txn;
  TreeRestore restore(database(), txn, [this](std::uint64_t id) { return tree_for_undo(id); });
  QV_TRY(std::uint64_t restored, txn.rollback_to(mark, restore));
  (void)restored;
  if (batch_.catalog_written) QV_TRY_VOID(reload_catalog());
  return {};
}

Result<void> ImportedDatabase::release_mark(const std::string& mark) {
  if (!batch_.txn) return {};
  return batch_.txn->release(mark);
}

Result<void> ImportedDatabase::checkpoint() {
  if (batch_.txn || closed_) return {};
  QV_TRY(std::uint64_t sequence, storage_->checkpoint());
  (void)sequence;
  QV_TRY_VOID(log_catalog_images());
  folded_at_ = storage_->wal().next_lsn();
  return {};
}

// Recovery learns the shapes of the trees it replays from the catalog tree,
// possibly before it meets the first record of a catalog page after the redo
// point; a catalog page torn in the file is then put back whole first by
// these images, logged right after each fold.
Result<void> ImportedDatabase::log_catalog_images() {
  pool::Pool& pool = database().pool();
  QV_TRY(std::vector<tree::OccupiedPage> pages, catalog_tree_->pages_occupied(pool));
  QV_TRY(txn::Transaction txn, storage_->begin(true));
  for (const tree::OccupiedPage& p : pages) {
    QV_TRY(std::uint32_t frame, pool.resolve(p.page));
    ByteVec image;
    QV_TRY_VOID(wal::copy_after_image(pool, frame, image));
    QV_TRY(std::uint64_t lsn, txn.log(wal::Record{wal::PageImage{p.page, std::move(image)}}));
    (void)lsn;
  }
  QV_TRY(std::uint64_t stamp, txn.commit());
  (void)stamp;
  return {};
}

}  // namespace qv::engine
