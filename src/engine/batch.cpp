// Batches: the running transaction, statement marks, commit and undo.
#include <string>

#include "engine/errors.h"
#include "engine/foreign_keys.h"
#include "engine/pragma/versions.h"
#include "engine/processes/file_locks.h"
#include "engine/multi_journal.h"
#include "engine/state.h"
#include "engine/vtab/modules.h"
#include "engine/wal_log.h"
#include "wal/checkpoint_images.h"

namespace qv::engine {
Result<void> DatabaseState::refuse_if_closed() const {
  if (!closed_) return {};
  return fail(misuse_error("a commit of this database could not be made durable; close and reopen it"));
}

Result<txn::Transaction*> DatabaseState::writing() {
  QV_TRY_VOID(refuse_if_closed());
  if (!batch_.txn) {
    QV_TRY_VOID(processes::lock_for_writing(*this));
    QV_TRY(txn::Transaction t, storage_->begin(true));
    batch_.txn.emplace(std::move(t));
  }
  return &*batch_.txn;
}

Result<void> DatabaseState::begin_batch(bool immediate) {
  if (batch_.explicit_batch) return fail(engine_error("cannot start a transaction within a transaction"));
  if (immediate) {
    QV_TRY(txn::Transaction * txn, writing());
    (void)txn;
  }
  batch_.explicit_batch = true;
  return {};
}

Result<void> DatabaseState::commit_batch() {
  QV_TRY_VOID(commit_transaction());
  QV_TRY_VOID(fold_when_due());
  for (AttachedDatabases::Database& a : attached_.named()) QV_TRY_VOID(a.db->fold_when_due());
  return {};
}

Result<void> DatabaseState::fold_when_due() {
  if (memory_ || batch_.txn || storage_->wal().next_lsn() - folded_at_ <= fold_after_bytes_) return {};
  // A reader of another process holding the file only puts the fold off:
  // the commit is durable in the log.
  if (auto folded = checkpoint(); !folded && folded.error().code() != PrimaryCode::Busy) return folded;
  return {};
}

// The commit without the fold that may follow it: while a commit over
// several files is in doubt, none of them may fold it into its file.
Result<void> DatabaseState::commit_transaction() {
  if (!batch_.txn) {
    batch_.explicit_batch = false;
    forget_savepoints();
    QV_TRY_VOID(commit_attached(false));
    // A batch that wrote nothing ends its deferral all the same.
    return pragma::settle_at_commit(*this);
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
  // Two or more files written: their commits go under one journal.
  Result<std::optional<multi::SuperJournal>> journal = open_multi_commit();
  if (!journal) {
    DbError error = std::move(journal.error());
    (void)rollback_batch();
    return fail(std::move(error));
  }
  const bool participant = on_disk() && txn.undo_entries() > 0;
  Result<std::uint64_t> committed = txn.commit();
  if (!committed) {
    if (txn.finished()) {
      // The log may or may not hold the commit: nothing can follow it. A
      // journal stays: the next opens discard the transaction everywhere.
      closed_ = true;
      batch_.txn.reset();
      batch_.explicit_batch = false;
      forget_savepoints();
      (void)rollback_attached();
      return fail(std::move(committed.error()));
    }
    // The log refused the commit record: the batch is undone as ROLLBACK
    // undoes it, so no change of a failed commit stays.
    DbError error = std::move(committed.error());
    (void)rollback_batch();
    if (*journal) std::move(**journal).abandon();
    return fail(std::move(error));
  }
  if (*journal && participant) multi::after_step("log");
  batch_.txn.reset();
  batch_.explicit_batch = false;
  batch_.catalog_written = false;
  forget_savepoints();
  catalog_trees_.dropped().clear();
  // Each attached database commits on its own log after the main one.
  if (auto attached = commit_attached(journal->has_value()); !attached) {
    // Under a journal the transaction is in doubt now: what this state
    // holds of it must not be built on.
    if (*journal) close_with_attached();
    return attached;
  }
  if (*journal) {
    if (auto done = std::move(**journal).commit(); !done) {
      close_with_attached();
      return done;
    }
  }
  return pragma::settle_at_commit(*this);
}

Result<void> DatabaseState::rollback_batch() {
  batch_.explicit_batch = false;
  batch_.deferred_checks.clear();
  pragma::settle_at_rollback(*this);
  forget_savepoints();
  Result<bool> attached = rollback_attached();
  if (attached && *attached && !batch_.catalog_written) QV_TRY_VOID(load_schemas());
  if (!batch_.txn) {
    if (!attached) return fail(std::move(attached.error()));
    return {};
  }
  txn::Transaction& txn = *batch_.txn;
  TreeRestore restore(database(), txn, [this](std::uint64_t id) { return tree_for_undo(id); });
  Result<void> undone = txn.rollback(restore);
  // Changes that could not be undone must never be read as committed ones.
  if (!undone) closed_ = true;
  batch_.txn.reset();
  const bool reload = batch_.catalog_written;
  batch_.catalog_written = false;
  const auto roots = reload && undone ? tree_roots() : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
  if (reload) QV_TRY_VOID(reload_catalog());
  catalog_trees_.dropped().clear();
  // Trees the batch made and the undo unnamed give their pages back.
  give_back_unnamed_trees(roots);
  vtab::after_rollback(*this);
  return undone;
}

Result<std::string> DatabaseState::mark_statement() {
  std::string mark = "\x01statement " + std::to_string(batch_.next_mark++);
  QV_TRY_VOID(set_mark(mark));
  return mark;
}

Result<void> DatabaseState::undo_to_mark(const std::string& mark) { return undo_back_to(mark); }

Result<void> DatabaseState::release_mark(const std::string& mark) { return drop_mark(mark); }

Result<void> DatabaseState::set_mark(const std::string& undo_name) {
  QV_TRY(txn::Transaction * txn, writing());
  txn->savepoint(undo_name);
  mark_attached(undo_name);
  return {};
}

Result<void> DatabaseState::undo_back_to(const std::string& undo_name) {
  Result<bool> attached = undo_attached_to(undo_name);
  const bool attached_catalog = attached && *attached;
  if (batch_.txn) {
    txn::Transaction& txn = *batch_.txn;
    TreeRestore restore(database(), txn, [this](std::uint64_t id) { return tree_for_undo(id); });
    QV_TRY(std::uint64_t restored, txn.rollback_to(undo_name, restore));
    (void)restored;
    if (batch_.catalog_written) QV_TRY_VOID(reload_catalog());
    else if (attached_catalog) QV_TRY_VOID(load_schemas());
  } else if (attached_catalog) {
    QV_TRY_VOID(load_schemas());
  }
  if (!attached) return fail(std::move(attached.error()));
  return {};
}

Result<void> DatabaseState::drop_mark(const std::string& undo_name) {
  drop_attached_mark(undo_name);
  if (!batch_.txn) return {};
  return batch_.txn->release(undo_name);
}

void DatabaseState::forget_savepoints() {
  savepoints_.clear();
}

Result<void> DatabaseState::checkpoint() {
  QV_TRY(bool folded, checkpoint_if_free());
  (void)folded;
  return {};
}

Result<bool> DatabaseState::checkpoint_if_free() {
  if (batch_.txn || closed_ || read_only_) return true;
  // A fold outside any statement (a close, an application's checkpoint)
  // gives back the lock it took for itself.
  const bool unlocked = database().lock_level() == LockLevel::None;
  QV_TRY(bool may_fold, processes::lock_for_folding(*this));
  if (!may_fold) return false;
  processes::ReleaseAfterFold release(*this, unlocked);
  QV_TRY(std::uint64_t sequence, storage_->checkpoint());
  (void)sequence;
  QV_TRY_VOID(log_catalog_images());
  folded_at_ = storage_->wal().next_lsn();
  return true;
}

// Recovery learns the shapes of the trees it replays from the catalog tree,
// possibly before it meets the first record of a catalog page after the redo
// point; a catalog page torn in the file is then put back whole first by
// these images, logged right after each fold.
Result<void> DatabaseState::log_catalog_images() {
  pool::Pool& pool = database().pool();
  QV_TRY(std::vector<tree::OccupiedPage> pages, catalog_trees_.catalog_tree()->pages_occupied(pool));
  QV_TRY(txn::Transaction txn, storage_->begin(true));
  QV_TRY(txn::LogSession session, txn.log_session());
  for (const tree::OccupiedPage& p : pages) {
    QV_TRY(std::uint32_t frame, pool.resolve(p.page));
    ByteVec image;
    QV_TRY_VOID(wal::copy_after_image(pool, frame, image));
    QV_TRY(std::uint64_t lsn, txn::log(session, wal::Record{wal::PageImage{p.page, std::move(image)}}));
    (void)lsn;
  }
  QV_TRY(std::uint64_t stamp, txn.commit());
  (void)stamp;
  return {};
}

}  // namespace qv::engine
